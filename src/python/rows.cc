// The Rows class: a query result shared with the engine. The object holds a
// reference to the engine's read-only rows; no row is copied until a method
// converts them. Made by the driver only; Python cannot call the class.
#include "python/rows.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/heap_type.h"
#include "types/logical_type.h"

namespace krul::py {
namespace {

struct RowsObject {
  PyObject_HEAD SharedRows rows;
};

const Rows& rows_in(PyObject* self) { return *reinterpret_cast<RowsObject*>(self)->rows; }

PyObject* rows_repr(PyObject* self) { return new_str(rows_in(self).debug()); }

Py_ssize_t rows_len(PyObject* self) { return static_cast<Py_ssize_t>(rows_in(self).len()); }

PyObject* rows_iter(PyObject* self) {
  return new_row_iter(reinterpret_cast<RowsObject*>(self)->rows);
}

PyObject* get_row_type(PyObject* self, void*) { return new_row_type(rows_in(self).rtype()); }

PyObject* to_list(PyObject* self, PyObject*) {
  const Rows& rows = rows_in(self);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.len())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const RowView row : rows) {
    PyObject* tuple = row_to_tuple(row);
    if (tuple == nullptr) return nullptr;
    PyList_SetItem(list.get(), i++, tuple);
  }
  return list.release();
}

PyObject* to_bytes(PyObject* self, PyObject*) { return rows_to_bytes(rows_in(self)); }

PyObject* to_numpy(PyObject* self, PyObject*) { return convert_rows(Conversion::kNumpy, self); }

PyObject* to_pandas(PyObject* self, PyObject*) { return convert_rows(Conversion::kPandas, self); }

// Rows._from_parts(columns, parts): test support, left out of the stubs and
// the documentation. Rows of a row type named "record" from (name, type
// string, nullable) columns and (bytes, row offsets or None) parts, checked
// as the reply decoder checks rows from a node; ValueError for a bad type
// string, row type or part. Tests build results with it without a cluster.
bool check_tuple(PyObject* o, const char* name) {
  if (PyTuple_Check(o)) return true;
  raise_argument_error(PyExc_TypeError, name, "expected tuple, got " + type_name(o));
  return false;
}

bool parse_columns(PyObject* seq, std::vector<ColumnDef>& out) {
  if (!check_sequence(seq, "columns")) return false;
  const Py_ssize_t n = PySequence_Size(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    const char* name = nullptr;
    const char* type = nullptr;
    int nullable = 0;
    if (!item || !check_tuple(item.get(), "columns") ||
        !PyArg_ParseTuple(item.get(), "ssp:_from_parts", &name, &type, &nullable)) {
      return false;
    }
    Result<LogicalType> parsed = parse_type(type);
    if (!parsed) {
      raise_report(PyExc_ValueError, parsed.error());
      return false;
    }
    out.push_back(ColumnDef{name, *parsed, nullable != 0});
  }
  return true;
}

bool parse_part(PyObject* item, std::uint64_t row_size, RowsBuffer& out) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  PyObject* offsets = nullptr;
  if (!check_tuple(item, "parts") ||
      !PyArg_ParseTuple(item, "y#O:_from_parts", &data, &size, &offsets)) {
    return false;
  }
  out.row_size = row_size;
  out.row_data.assign(data, data + size);
  if (offsets == Py_None) return true;
  if (!check_sequence(offsets, "offsets")) return false;
  std::vector<std::uint32_t> offs;
  const Py_ssize_t n = PySequence_Size(offsets);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref o = Ref::steal(PySequence_GetItem(offsets, i));
    std::uint32_t v = 0;
    if (!o || !to_u32(o.get(), "offsets", v)) return false;
    offs.push_back(v);
  }
  out.row_offs = std::move(offs);
  return true;
}

PyObject* from_parts(PyObject*, PyObject* args) {
  PyObject* columns = nullptr;
  PyObject* parts = nullptr;
  if (!PyArg_ParseTuple(args, "OO:_from_parts", &columns, &parts)) return nullptr;
  std::vector<ColumnDef> defs;
  if (!parse_columns(columns, defs)) return nullptr;
  Result<RowType> rtype = RowType::make("record", defs);
  if (!rtype) return raise_report(PyExc_ValueError, rtype.error());
  if (!check_sequence(parts, "parts")) return nullptr;
  std::vector<RowsBuffer> buffers;
  const Py_ssize_t n = PySequence_Size(parts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(parts, i));
    if (!item || !parse_part(item.get(), rtype->row_size(), buffers.emplace_back())) return nullptr;
  }
  Result<Rows> rows = Rows::from_buffers(std::move(*rtype), std::move(buffers));
  if (!rows) return raise_report(PyExc_ValueError, rows.error());
  return new_rows(share(std::move(*rows)));
}

// dealloc: drop the shared rows, free, drop the type.
void rows_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<RowsObject*>(self)->rows.~SharedRows();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef g_methods[] = {
    {"to_list", to_list, METH_NOARGS,
     "to_list($self)\n--\n\nConverts rows to a Python list of lists of appropriate Python data "
     "types"},
    {"to_bytes", to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nConverts rows to Python bytes (little-endian) if all data types are "
     "non-nullable and of fixed size"},
    {"to_numpy", to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nConverts rows to a NumPy array of appropriate NumPy data types "
     "(requires numpy)"},
    {"to_pandas", to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\nConverts rows to a Pandas dataframe of appropriate NumPy/Pandas data "
     "types (requires pandas)"},
    {"_from_parts", from_parts, METH_VARARGS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"row_type", get_row_type, nullptr, "Row type of rows", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("TORM query result rows")},
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rows_repr)},
    {Py_sq_length, reinterpret_cast<void*>(rows_len)},
    {Py_mp_length, reinterpret_cast<void*>(rows_len)},
    {Py_tp_iter, reinterpret_cast<void*>(rows_iter)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// "builtins." gives the class the interpreter's default module without the
// warning for a type spec that names none.
PyType_Spec g_spec = {
    .name = "builtins.Rows",
    .basicsize = sizeof(RowsObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = g_slots,
};

}  // namespace

PyTypeObject* rows_type() {
  static PyObject* type = nullptr;  // created on first use, kept for good
  if (type == nullptr) type = type_from_spec_short_name(&g_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_rows(SharedRows rows) {
  PyTypeObject* tp = rows_type();
  if (tp == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<RowsObject*>(self)->rows) SharedRows(std::move(rows));
  return self;
}

const SharedRows* rows_of(PyObject* o) {
  PyTypeObject* tp = rows_type();
  if (tp == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(o) != tp) return nullptr;
  return &reinterpret_cast<RowsObject*>(o)->rows;
}

}  // namespace krul::py
