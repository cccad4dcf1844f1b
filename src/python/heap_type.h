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

}  // namespace krul::py
