#include "python/errors.h"

namespace krul::py {

PyObject* internal_fault_type() {
  // Created under the interpreter lock, so no further synchronisation; kept
  // for the life of the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "krul_driver.InternalFault",
        "An internal invariant of the driver was violated; not derived from Exception.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return nullptr;
  return raise_text(type, message);
}

PyObject* raise_report(PyObject* exc_type, const Report& report) {
  return raise_text(exc_type, report.display());
}

PyObject* raise_text(PyObject* exc_type, std::string_view message) {
  Ref text = Ref::steal(new_str(message));
  if (text) PyErr_SetObject(exc_type, text.get());
  return nullptr;
}

}  // namespace krul::py
