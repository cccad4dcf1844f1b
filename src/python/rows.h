// python/rows.h
//
// What the Rows, RowIter and conversion files share: access to the rows a
// Rows object holds, and the conversion of rows into Python values. Every
// function here runs with the interpreter lock held and returns null with a
// Python exception set on failure.
//
// Values convert by kind: null to None, bool, integers to int, floats to
// float (an "f32" widened), pairs to tuples of two, a "text" value to str
// (RuntimeError with the standard UTF-8 decoding text when it is not UTF-8)
// and every other variable-length value to bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "python/py.h"
#include "types/rows.h"

namespace krul::py {

// The rows a Rows object shares, or null (no exception) when `o` is not a
// Rows object.
[[nodiscard]] const SharedRows* rows_of(PyObject* o);

// A new RowIter over `rows`, at the first row.
[[nodiscard]] PyObject* new_row_iter(SharedRows rows);

// Turns rows of one row type into tuples of their column values, in column
// order. How each column is read is chosen once, here: fixed-size scalar
// columns straight from their slot, the others through the cell values.
class TupleMaker {
 public:
  explicit TupleMaker(const RowType& rtype);
  // REQUIRES: `row` is of the row type given at construction.
  [[nodiscard]] PyObject* make(const RowView& row) const;

 private:
  using Reader = PyObject* (*)(const std::uint8_t* slot);
  struct ColumnReader {
    Reader fast;  // null: through the cell value
    std::uint16_t offset;
    bool nullable;
  };
  std::vector<ColumnReader> columns_;
  std::size_t row_size_;
};

// TupleMaker(row.rtype()).make(row), for a single row.
[[nodiscard]] PyObject* row_to_tuple(const RowView& row);

// Every row's column data without the padding up to row_size, back to back,
// as bytes; logs the realigning warning. ValueError "All column types must be
// non-nullable and of fixed size" for a nullable or variable-length row type.
[[nodiscard]] PyObject* rows_to_bytes(const Rows& rows);

}  // namespace krul::py
