// types/row_writer.h
//
// Writing one row from cell values, the inverse of RowView::column: the
// checks a row's values go through and the errors they give. Rows::append_row
// runs them and then writes the row; check_row_values is exposed so that a
// caller converting values one by one (the C interface) can report the first
// fault in column order, whichever side finds it.
//
// Plain functions over values; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

#include "types/cell_value.h"
#include "types/report.h"
#include "types/row_type.h"

namespace krul {

// Why a row could not be appended. The texts are shown to users as they
// stand.
enum class RowWriteError {
  kNumValues = 0,    // the value count differs from the column count
  kValueKind = 1,    // a value of another kind than its column reads as
  kRowTooLong = 2,   // the row would pass the 32-bit offsets of its layout
  kOutOfMemory = 3,  // no memory for the row
};
constexpr std::string_view error_set(RowWriteError) { return "RowWriteError"; }

inline constexpr std::string_view kNumValuesText =
    "Invalid number of columns (expected {}, got {})";
// The value's kind name (or number), then the column's name and type.
inline constexpr std::string_view kValueKindText = "Invalid type {} for column ({}: {})";
inline constexpr std::string_view kRowTooLongText = "Row too long: more than {} bytes";
inline constexpr std::string_view kOutOfMemoryText = "Out of memory for a row of {} bytes";

// Offsets and lengths inside a row are 32-bit.
inline constexpr std::uint64_t kMaxRowLength = 4294967295;

[[nodiscard]] Report num_values_mismatch(
    std::size_t expected, std::size_t got,
    std::source_location where = std::source_location::current());
[[nodiscard]] Report value_kind_mismatch(
    std::string_view kind, const Column& column,
    std::source_location where = std::source_location::current());

// "Bytes", "Null", "Bool", "Int", "Uint", "Float", "IPair", "UPair", "FPair".
[[nodiscard]] std::string_view kind_name(CellValue::Kind kind);

// Whether a column takes a value of this kind: the kind its slot reads as,
// or Null when the column is nullable.
[[nodiscard]] bool accepts(const Column& column, CellValue::Kind kind);

// Checks values[i] against column i for every i below values.size(), in
// order, and returns the bytes a row with these values needs so far (the
// fixed part plus the variable-length values). Fails at the first value of
// the wrong kind (kValueKind) or that takes the row past kMaxRowLength
// (kRowTooLong).
// REQUIRES: values.size() <= rtype.num_columns().
[[nodiscard]] Result<std::uint64_t> check_row_values(const RowType& rtype,
                                                     std::span<const CellValue> values);

}  // namespace krul
