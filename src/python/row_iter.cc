// The RowIter class: an iterator over the rows of a Rows object. It shares
// the rows, so it keeps yielding after the Rows object is gone. A call of
// __next__ holds exclusive access to the iterator; a call that re-enters it
// meanwhile is refused with "Already borrowed".
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "python/borrow.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/guard.h"
#include "python/heap_type.h"
#include "python/rows.h"

namespace krul::py {
namespace {

struct RowIterObject {
  PyObject_HEAD SharedRows rows;
  TupleMaker maker;
  std::size_t part;  // the part of the next row
  std::size_t row;   // the next row within that part
  BorrowFlag borrow;
};

RowIterObject* as_iter(PyObject* o) { return reinterpret_cast<RowIterObject*>(o); }

PyObject* iter_self(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* iter_next(PyObject* self) {
  RowIterObject* it = as_iter(self);
  ExclusiveBorrow access(it->borrow);
  if (!access.ok()) return nullptr;
  const Rows& rows = *it->rows;
  const std::vector<RowsBuffer>& parts = rows.buffers();
  // Past an exhausted or empty part, go on at the first row of the next one.
  while (it->part < parts.size() && it->row >= parts[it->part].num_rows()) {
    ++it->part;
    it->row = 0;
  }
  if (it->part == parts.size()) return nullptr;  // StopIteration, now and on every later call
  std::optional<RowView> row = RowView::make(parts[it->part].row(it->row), rows.rtype());
  if (!row) return raise_internal_fault("a row is shorter than its row type");
  ++it->row;
  return it->maker.make(*row);
}

// dealloc: drop the shared rows, free, drop the type.
void iter_dealloc(PyObject* self) {
  as_iter(self)->rows.~SharedRows();
  as_iter(self)->maker.~TupleMaker();
  free_instance(self);
}

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python iterator over Rows")},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard<iter_dealloc>)},
    {Py_tp_iter, reinterpret_cast<void*>(guard<iter_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guard<iter_next>)},
    {0, nullptr},
};

// "builtins." gives the class the interpreter's default module without the
// warning for a type spec that names none.
PyType_Spec g_spec = heap_spec<RowIterObject>("builtins.RowIter", g_slots);

}  // namespace

PyTypeObject* row_iter_type() { return cached_type<&g_spec>(); }

PyObject* new_row_iter(SharedRows rows) {
  TupleMaker maker(rows->rtype());  // may throw: before anything needs undoing
  PyObject* self = alloc_instance(row_iter_type());
  if (self == nullptr) return nullptr;
  // PyObject_HEAD is already set up; construct the members in place.
  RowIterObject* it = as_iter(self);
  new (&it->maker) TupleMaker(std::move(maker));
  new (&it->rows) SharedRows(std::move(rows));
  it->part = 0;
  it->row = 0;
  new (&it->borrow) BorrowFlag();
  return self;
}

}  // namespace krul::py
