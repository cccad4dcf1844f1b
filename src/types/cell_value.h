// types/cell_value.h
//
// Reading one column of one row. A RowView is a row's bytes together with its
// row type; column access turns a column's slot into a CellValue. Neither
// owns anything and neither allocates: a RowView borrows from the rows it was
// taken from, and a Bytes value borrows from the row, so both are valid only
// as long as those rows are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "types/coding.h"
#include "types/row_type.h"

namespace krul {

namespace detail {

// Little-endian slot readers by slot size; REQUIRES: size is 1, 2, 4 or 8
// (4 or 8 for floats), as every laid-out column's is.
inline std::int64_t read_int(const std::uint8_t* s, std::size_t size) {
  switch (size) {
    case 1:
      return coding::decode<std::int8_t>(s);
    case 2:
      return coding::decode<std::int16_t>(s);
    case 4:
      return coding::decode<std::int32_t>(s);
    default:
      return coding::decode<std::int64_t>(s);
  }
}
inline std::uint64_t read_uint(const std::uint8_t* s, std::size_t size) {
  switch (size) {
    case 1:
      return coding::decode<std::uint8_t>(s);
    case 2:
      return coding::decode<std::uint16_t>(s);
    case 4:
      return coding::decode<std::uint32_t>(s);
    default:
      return coding::decode<std::uint64_t>(s);
  }
}
inline double read_float(const std::uint8_t* s, std::size_t size) {
  return size == 4 ? coding::decode<float>(s) : coding::decode<double>(s);
}

}  // namespace detail

class CellValue {
 public:
  enum class Kind : std::uint8_t {
    kBytes,
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat,
    kIPair,
    kUPair,
    kFPair
  };

  static constexpr CellValue bytes(std::span<const std::uint8_t> b) {
    return {Kind::kBytes, b.data(), b.size(), 0};
  }
  static constexpr CellValue null() { return {Kind::kNull, nullptr, 0, 0}; }
  static constexpr CellValue boolean(bool v) { return {Kind::kBool, nullptr, v ? 1u : 0u, 0}; }
  static constexpr CellValue int_(std::int64_t v) {
    return {Kind::kInt, nullptr, std::bit_cast<std::uint64_t>(v), 0};
  }
  static constexpr CellValue uint(std::uint64_t v) { return {Kind::kUint, nullptr, v, 0}; }
  static constexpr CellValue float_(double v) {
    return {Kind::kFloat, nullptr, std::bit_cast<std::uint64_t>(v), 0};
  }
  static constexpr CellValue ipair(std::int64_t first, std::int64_t second) {
    return {Kind::kIPair, nullptr, std::bit_cast<std::uint64_t>(first),
            std::bit_cast<std::uint64_t>(second)};
  }
  static constexpr CellValue upair(std::uint64_t first, std::uint64_t second) {
    return {Kind::kUPair, nullptr, first, second};
  }
  static constexpr CellValue fpair(double first, double second) {
    return {Kind::kFPair, nullptr, std::bit_cast<std::uint64_t>(first),
            std::bit_cast<std::uint64_t>(second)};
  }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr bool is_null() const { return kind_ == Kind::kNull; }

  // REQUIRES: kind() is the one named; the pairs read first, then second.
  [[nodiscard]] constexpr std::span<const std::uint8_t> as_bytes() const { return {ptr_, a_}; }
  [[nodiscard]] constexpr bool as_bool() const { return a_ != 0; }
  [[nodiscard]] constexpr std::int64_t as_int() const { return std::bit_cast<std::int64_t>(a_); }
  [[nodiscard]] constexpr std::uint64_t as_uint() const { return a_; }
  [[nodiscard]] constexpr double as_float() const { return std::bit_cast<double>(a_); }
  [[nodiscard]] constexpr std::pair<std::int64_t, std::int64_t> as_ipair() const {
    return {std::bit_cast<std::int64_t>(a_), std::bit_cast<std::int64_t>(b_)};
  }
  [[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t> as_upair() const {
    return {a_, b_};
  }
  [[nodiscard]] constexpr std::pair<double, double> as_fpair() const {
    return {std::bit_cast<double>(a_), std::bit_cast<double>(b_)};
  }

  // Bytes compare by content, floats as doubles.
  friend bool operator==(const CellValue& a, const CellValue& b);

 private:
  constexpr CellValue(Kind kind, const std::uint8_t* ptr, std::uint64_t a, std::uint64_t b)
      : kind_(kind), ptr_(ptr), a_(a), b_(b) {}

  Kind kind_;
  const std::uint8_t* ptr_;  // kBytes only
  std::uint64_t a_;          // the value, the first of a pair, or the byte count
  std::uint64_t b_;          // the second of a pair
};

// "Null", "Bool(true)", "Int(-1)", "Uint(7)", "Float(1.5)", "IPair(1, 2)",
// "FPair(1.0, 2.5)", "Bytes(b\"ab\")". For logs and test messages.
[[nodiscard]] std::string to_string(const CellValue& v);

class RowView {
 public:
  // REQUIRES: bytes.size() >= rtype.row_size(); rtype outlives the view.
  RowView(std::span<const std::uint8_t> bytes, const RowType& rtype)
      : bytes_(bytes), rtype_(&rtype) {}
  // The checked twin: nothing when the bytes are shorter than the fixed part.
  [[nodiscard]] static std::optional<RowView> make(std::span<const std::uint8_t> bytes,
                                                   const RowType& rtype);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] const RowType& rtype() const { return *rtype_; }

  // The value of column i: Null when the column is nullable and its null bit
  // is set, otherwise the slot read by its physical type (integers extended
  // to 64 bits, a 4-byte float widened). Nothing when i is not below the
  // number of columns, or when a variable-length slot points into the fixed
  // part or past the end of the row (rows checked at construction never do;
  // rows written through Rows::add_row are not checked).
  [[nodiscard]] std::optional<CellValue> column(std::size_t i) const;

  // False also when i is not below the number of columns.
  [[nodiscard]] bool is_null(std::size_t i) const {
    if (i >= rtype_->num_columns() || !rtype_->column(i).nullable) return false;
    return (bytes_[rtype_->null_byte(i)] & RowType::null_mask(i)) != 0;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const RowType* rtype_;
};

// Inline: column access runs once per cell when whole results are read.
inline std::optional<CellValue> RowView::column(std::size_t i) const {
  using coding::decode;
  using Kind = PhysicalType::Kind;
  if (i >= rtype_->num_columns()) return std::nullopt;
  const Column& c = rtype_->column(i);
  if (c.nullable && (bytes_[rtype_->null_byte(i)] & RowType::null_mask(i)) != 0) {
    return CellValue::null();
  }
  const std::uint8_t* s = bytes_.data() + c.offset;
  const std::size_t half = c.size / 2;
  switch (c.physical.kind) {
    case Kind::kVarlen: {
      const std::uint64_t off = decode<std::uint32_t>(s);
      const std::uint64_t len = decode<std::uint32_t>(s + 4);
      if (off < rtype_->row_size() || off + len > bytes_.size()) return std::nullopt;
      return CellValue::bytes(bytes_.subspan(off, len));
    }
    case Kind::kBool:
      return CellValue::boolean(*s != 0);
    case Kind::kInt:
      return CellValue::int_(detail::read_int(s, c.size));
    case Kind::kUint:
      return CellValue::uint(detail::read_uint(s, c.size));
    case Kind::kFloat:
      return CellValue::float_(detail::read_float(s, c.size));
    case Kind::kIPair:
      return CellValue::ipair(detail::read_int(s, half), detail::read_int(s + half, half));
    case Kind::kUPair:
      return CellValue::upair(detail::read_uint(s, half), detail::read_uint(s + half, half));
    case Kind::kFPair:
      return CellValue::fpair(detail::read_float(s, half), detail::read_float(s + half, half));
  }
  return std::nullopt;
}

}  // namespace krul
