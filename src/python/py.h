// python/py.h
//
// The one include of Python.h (limited API 3.11) and the small RAII layer
// every binding file uses: an owning reference. (Waits without the
// interpreter lock go through python/finalize.h.)
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built against the stable ABI"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace krul::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null is allowed (a failed call).
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }

  [[nodiscard]] PyObject* get() const { return o_; }
  [[nodiscard]] PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

[[nodiscard]] inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The type's name as Python shows it in messages ("int", "NoneType").
[[nodiscard]] std::string type_name(PyObject* o);

}  // namespace krul::py
