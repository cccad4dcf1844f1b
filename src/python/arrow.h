// python/arrow.h
//
// Rows through the Arrow PyCapsule interface: `__arrow_c_schema__` and
// `__arrow_c_stream__`, built on the Arrow C data interface with no Arrow
// library at run time. A stream yields one record batch per part of the
// rows; each column becomes one Arrow array copied out of the row-major
// layout in one pass, straight into the memory handed to the consumer.
// Batches are built as the consumer asks for them, so beyond what it holds
// only one part's arrays are alive. Every export owns its memory (freed by
// the release callbacks the consumer calls) and keeps the rows alive, so a
// Rows may be exported any number of times and outlive none of its exports.
//
// Column types (logical type -> Arrow format):
//   bool -> boolean; iN / uN -> intN / uintN; f32, f64 -> float32, float64;
//   ts, tp -> float64 and epoch -> uint32 (as to_numpy() gives them);
//   a change or range of a scalar, point and gpoint -> fixed-size list of 2
//   of the element's type; text -> large_utf8 (checked as to_list() checks
//   it); blob, arrays, multiranges and the other spatial types ->
//   large_binary holding each value's stored bytes, which to_list() also
//   gives undecoded (the driver has no decoder for them). A nullable column
//   gets a validity bitmap from the rows' null bits. Column names are kept.
#pragma once

#include "python/py.h"
#include "types/rows.h"

namespace krul::py {

// A new "arrow_schema" capsule describing the rows' record batches.
[[nodiscard]] PyObject* arrow_schema_capsule(const Rows& rows);

// A new "arrow_array_stream" capsule over `rows`. Every value is checked
// here, and the first batch built, with the interpreter lock released; the
// stream itself then fails only for memory. Invalid UTF-8 in a text column
// raises RuntimeError with to_list()'s text.
[[nodiscard]] PyObject* arrow_stream_capsule(SharedRows rows);

}  // namespace krul::py
