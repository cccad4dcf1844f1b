// python/heap_type.h
//
// Heap types whose messages name the class alone. A type spec's name is
// "{module}.{class}": the module part becomes __module__, but the interpreter
// also shows the whole name in its messages ("cannot create
// 'builtins.RowType' instances"). Renaming the type after creation keeps
// __module__ and makes the messages read 'RowType'.
#pragma once

#include "python/py.h"

namespace krul::py {

// A new type from `spec`, named by its class part; null with an exception set
// on failure. REQUIRES: the PyType_Spec name contains a '.'; the type is mutable
// (no Py_TPFLAGS_IMMUTABLETYPE), which its __name__ setter requires.
[[nodiscard]] inline PyObject* type_from_spec_short_name(PyType_Spec* spec) {
  Ref type = Ref::steal(PyType_FromSpec(spec));
  if (!type) return nullptr;
  Ref qualname = Ref::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
  if (!qualname || PyObject_SetAttrString(type.get(), "__name__", qualname.get()) < 0) {
    return nullptr;
  }
  return type.release();
}

// The PyType_Spec of a heap type whose instances are `Object`s; by default Python
// code cannot create them.
template <class Object>
[[nodiscard]] constexpr PyType_Spec heap_spec(
    const char* name, PyType_Slot* slots,
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION) {
  return PyType_Spec{name, static_cast<int>(sizeof(Object)), 0, flags, slots};
}

// The type `Make` creates from `Spec`, made on first use under the interpreter lock
// and kept for the life of the process; null with an exception set while
// creation fails.
template <PyType_Spec* Spec, PyObject* (*Make)(PyType_Spec*) = type_from_spec_short_name>
[[nodiscard]] PyTypeObject* cached_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = Make(Spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// A new instance of `tp` from its allocator, or null with an exception set
// (also when `tp` is null: its creation failed). The caller constructs the
// C++ members in place.
[[nodiscard]] inline PyObject* alloc_instance(PyTypeObject* tp) {
  if (tp == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  return alloc(tp, 0);
}

// The end of a deallocator, once the C++ members are destroyed: frees the
// instance and drops the reference it held on its heap type.
inline void free_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

}  // namespace krul::py
