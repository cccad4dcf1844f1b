// python/args.h
//
// Argument parsing shared by every function of the module, producing the
// messages Python users expect: "f() missing 1 required positional argument:
// 'x'", "f() got an unexpected keyword argument 'y'", and conversion errors
// "argument 'x': ...". Each converter returns false with a Python exception
// set.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/hrect.h"
#include "python/py.h"

namespace krul::py {

// Binds positional and keyword arguments to `names`; the first `required`
// are mandatory. `out` receives borrowed references, null for absent ones.
[[nodiscard]] bool bind_fastcall(const char* fname, std::initializer_list<const char*> names,
                                 std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** out);
[[nodiscard]] bool bind_fastcall(const char* fname, std::span<const char* const> names,
                                 std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** out);
[[nodiscard]] bool bind_tuple(const char* fname, std::initializer_list<const char*> names,
                              std::size_t required, PyObject* args, PyObject* kwargs,
                              PyObject** out);

// Raises TypeError "argument '{name}': {detail}".
void raise_argument_error(PyObject* exc_type, const char* name, const std::string& detail);

[[nodiscard]] bool to_string(PyObject* o, const char* name, std::string& out);
// `o` as an int: an int itself, or the result of its __index__ (NumPy's
// integer scalars and other integer types); null with TypeError for objects
// that are not integers.
[[nodiscard]] Ref to_index(PyObject* o, const char* name);
// Integers below are ints or objects with __index__.
// An int 0..255; OverflowError outside, TypeError for non-integers.
[[nodiscard]] bool to_u8(PyObject* o, const char* name, std::uint8_t& out);
// An int 0..2**32-1. Values up to 2**64-1 raise "out of range integral type
// conversion attempted"; larger or negative ones the interpreter's own error.
[[nodiscard]] bool to_u32(PyObject* o, const char* name, std::uint32_t& out);
[[nodiscard]] bool to_f64(PyObject* o, const char* name, double& out);
// A time limit in seconds: None as nothing; else an int or float, finite,
// above 0 and at most kMaxTimeoutSeconds, rounded up to whole nanoseconds.
// TypeError "argument '{name}': must be real number, not {type}" (also for
// bool); ValueError "argument '{name}': expected a positive number of
// seconds, got {value}" or "argument '{name}': expected at most 1000000000
// seconds, got {value}".
inline constexpr double kMaxTimeoutSeconds = 1e9;
[[nodiscard]] bool to_timeout(PyObject* o, const char* name,
                              std::optional<std::chrono::nanoseconds>& out);
// Any sequence except str.
[[nodiscard]] bool check_sequence(PyObject* o, const char* name);
// A tuple (or tuple subclass): TypeError "argument '{name}': expected tuple,
// got {type}" otherwise.
[[nodiscard]] bool check_tuple(PyObject* o, const char* name);
// A tuple of `len` items: ValueError "expected tuple of length {len}, but got
// tuple of length {n}", after "argument '{name}': " when a name is given.
// REQUIRES: `o` is a tuple.
[[nodiscard]] bool check_tuple_len(PyObject* o, Py_ssize_t len, const char* name);

// Calls f(item) for each item of the sequence `seq` in order, through the
// sequence protocol; stops at the first false. Nothing is reserved from the
// length the object claims. False with a Python exception set on failure.
template <class F>
[[nodiscard]] bool for_each_item(PyObject* seq, F&& f) {
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  // A list or tuple hands out its items directly (each still held while f
  // runs: f may run Python code that changes the list).
  const bool list = PyList_CheckExact(seq);
  const bool tuple = !list && PyTuple_CheckExact(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = list    ? Ref::borrow(PyList_GetItem(seq, i))
               : tuple ? Ref::borrow(PyTuple_GetItem(seq, i))
                       : Ref::steal(PySequence_GetItem(seq, i));
    if (!item || !f(item.get())) return false;
  }
  return true;
}

// The length of a list or tuple, whose items exist already, to reserve
// room by; 0 for other sequences, whose claimed length is not trusted.
[[nodiscard]] inline std::size_t known_length(PyObject* seq) {
  if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return 0;
  const Py_ssize_t n = PySequence_Size(seq);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A request's hyper-rectangles: a sequence of at least one sequence of
// (low, high) tuples of floats.
[[nodiscard]] bool to_hrects(PyObject* o, const char* name, std::vector<proto::Hrect>& out);

}  // namespace krul::py
