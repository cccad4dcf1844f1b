// types/row_type.h
//
// The layout of a row: its ordered columns, their slot offsets in the fixed
// part, the null bitmap and row_size. Columns are packed in declaration order
// with no padding between them; the null bitmap (present when any column is
// nullable) sits at the end of the fixed part and grows backwards; row_size is
// rounded up to a multiple of 4. A RowType is computed once by make() and is
// immutable afterwards; copies are deep. Safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/logical_type.h"
#include "types/physical_type.h"
#include "types/report.h"

namespace krul {

// One column of a RowType, as laid out by RowType::make.
struct Column {
  LogicalType type;
  std::string name;
  std::uint16_t offset = 0;  // of the slot in the fixed part
  std::uint16_t size = 0;    // of the slot, in bytes
  bool nullable = false;
  PhysicalType physical;  // how the slot is read; follows from type

  friend bool operator==(const Column&, const Column&) = default;
};

// What RowType::make takes for each column.
struct ColumnDef {
  std::string name;
  LogicalType type;
  bool nullable = false;
};

// The limits of a row type. Rows from a node and schemas from the coordinator
// reach RowType::make, so exceeding them is an error value, never an
// assertion.
enum class RowTypeError { kTooManyColumns = 0, kRowTooLarge = 1 };
constexpr std::string_view error_set(RowTypeError) { return "RowTypeError"; }
inline constexpr std::string_view kTooManyColumnsText = "too many columns: {} (at most {})";
inline constexpr std::string_view kRowTooLargeText = "row size too large: {} (at most {})";
[[nodiscard]] Report too_many_columns(std::size_t count,
                                      std::source_location where = std::source_location::current());
[[nodiscard]] Report row_too_large(std::uint64_t row_size,
                                   std::source_location where = std::source_location::current());

class RowType {
 public:
  static constexpr std::size_t kMaxNumCols = 1024;
  static constexpr std::uint64_t kMaxRowSize = 65535;
  static constexpr std::uint8_t kAlignment = 4;

  // A row type without columns and with an empty name (row_size 0).
  RowType() = default;

  // Lays out the columns. Fails with RowTypeError past the limits, or with
  // PhysicalTypeError for a logical type built by hand that breaks its rules.
  // Names are not checked for emptiness or uniqueness.
  [[nodiscard]] static Result<RowType> make(std::string name, std::span<const ColumnDef> columns);

  // row_size for column data of `unaligned_size` bytes: the null bitmap
  // (ceil(num_columns / 8) bytes when any_nullable) is added and the sum
  // rounded up to a multiple of 4; above kMaxRowSize it is an error.
  [[nodiscard]] static Result<std::uint16_t> layout_row_size(std::uint64_t unaligned_size,
                                                             std::size_t num_columns,
                                                             bool any_nullable);

  [[nodiscard]] const std::vector<Column>& columns() const { return columns_; }
  // REQUIRES: i < num_columns().
  [[nodiscard]] const Column& column(std::size_t i) const { return columns_[i]; }
  [[nodiscard]] std::size_t num_columns() const { return columns_.size(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::uint16_t row_size() const { return row_size_; }
  [[nodiscard]] std::uint8_t alignment() const { return kAlignment; }
  [[nodiscard]] bool any_nullable() const { return any_nullable_; }
  // True when some column's logical type is not a Scalar, ScalarChange or
  // ScalarRange; a "point" column makes a row type variable-length although
  // its slot has a fixed size.
  [[nodiscard]] bool is_varlen() const { return is_varlen_; }
  // Bytes of column data in the fixed part: the sum of the slot sizes.
  [[nodiscard]] std::uint16_t unaligned_size() const { return unaligned_size_; }

  // The null bit of column i is bit (i mod 8) of the byte at
  // row_size - 1 - i / 8. REQUIRES: i < num_columns() and row_size() > 0.
  [[nodiscard]] std::size_t null_byte(std::size_t i) const { return row_size_ - 1 - i / 8; }
  [[nodiscard]] static constexpr std::uint8_t null_mask(std::size_t i) {
    return static_cast<std::uint8_t>(1u << (i % 8));
  }

  // "{name}@{alignment}({columns})", each column "{name} {type}" and "?" when
  // nullable, joined by ", ": "record@4(id i32, note text?)". Also the debug
  // form.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const RowType&, const RowType&) = default;

 private:
  std::vector<Column> columns_;
  std::string name_;
  std::uint16_t row_size_ = 0;
  std::uint16_t unaligned_size_ = 0;
  bool any_nullable_ = false;
  bool is_varlen_ = false;
};

}  // namespace krul

template <>
struct fmt::formatter<krul::RowType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const krul::RowType& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.display(), ctx);
  }
};
