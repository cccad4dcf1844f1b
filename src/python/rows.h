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
// order. How each column is read is chosen once, here, and every value is
// then read straight from the row's bytes: a fixed-size column from its
// slot, a variable-length one from where its slot points. The tuples hold
// only numbers, None, str, bytes and such tuples, so they cannot be part of
// a cycle: they are made untracked by the cycle collector.
class TupleMaker {
 public:
  explicit TupleMaker(const RowType& rtype);
  // REQUIRES: `row` is of the row type given at construction.
  [[nodiscard]] PyObject* make(const RowView& row) const;

 private:
  // The slot, or a variable-length value's bytes and their count.
  using Reader = PyObject* (*)(const std::uint8_t* at, std::size_t size);
  struct ColumnReader {
    Reader read;
    std::uint16_t offset;
    bool nullable;
    bool varlen;  // the slot holds the value's offset and length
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
