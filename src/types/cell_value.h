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
#include <type_traits>
#include <utility>

#include "types/coding.h"
#include "types/row_type.h"

namespace krul {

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

namespace detail {

// Calls f(read), where read(slot) turns a fixed-size slot's bytes into the
// value RowView::column gives for a column of that physical kind and slot
// size: one dense dispatch on both together. f(nullptr) for a
// variable-length slot or a kind and size that make no slot.
template <class F>
constexpr decltype(auto) visit_slot_reader(PhysicalType::Kind kind, unsigned size, F&& f) {
  using Kind = PhysicalType::Kind;
  using coding::decode;
  using S = const std::uint8_t*;
  constexpr auto key = [](Kind k, unsigned n) {
    return static_cast<unsigned>(k) * 5 + static_cast<unsigned>(std::countr_zero(n));
  };
  switch (key(kind, size)) {
    case key(Kind::kBool, 1):
      return f([](S s) { return CellValue::boolean(*s != 0); });
    case key(Kind::kInt, 1):
      return f([](S s) { return CellValue::int_(decode<std::int8_t>(s)); });
    case key(Kind::kInt, 2):
      return f([](S s) { return CellValue::int_(decode<std::int16_t>(s)); });
    case key(Kind::kInt, 4):
      return f([](S s) { return CellValue::int_(decode<std::int32_t>(s)); });
    case key(Kind::kInt, 8):
      return f([](S s) { return CellValue::int_(decode<std::int64_t>(s)); });
    case key(Kind::kUint, 1):
      return f([](S s) { return CellValue::uint(decode<std::uint8_t>(s)); });
    case key(Kind::kUint, 2):
      return f([](S s) { return CellValue::uint(decode<std::uint16_t>(s)); });
    case key(Kind::kUint, 4):
      return f([](S s) { return CellValue::uint(decode<std::uint32_t>(s)); });
    case key(Kind::kUint, 8):
      return f([](S s) { return CellValue::uint(decode<std::uint64_t>(s)); });
    case key(Kind::kFloat, 4):
      return f([](S s) { return CellValue::float_(decode<float>(s)); });
    case key(Kind::kFloat, 8):
      return f([](S s) { return CellValue::float_(decode<double>(s)); });
    case key(Kind::kIPair, 2):
      return f(
          [](S s) { return CellValue::ipair(decode<std::int8_t>(s), decode<std::int8_t>(s + 1)); });
    case key(Kind::kIPair, 4):
      return f([](S s) {
        return CellValue::ipair(decode<std::int16_t>(s), decode<std::int16_t>(s + 2));
      });
    case key(Kind::kIPair, 8):
      return f([](S s) {
        return CellValue::ipair(decode<std::int32_t>(s), decode<std::int32_t>(s + 4));
      });
    case key(Kind::kIPair, 16):
      return f([](S s) {
        return CellValue::ipair(decode<std::int64_t>(s), decode<std::int64_t>(s + 8));
      });
    case key(Kind::kUPair, 2):
      return f([](S s) {
        return CellValue::upair(decode<std::uint8_t>(s), decode<std::uint8_t>(s + 1));
      });
    case key(Kind::kUPair, 4):
      return f([](S s) {
        return CellValue::upair(decode<std::uint16_t>(s), decode<std::uint16_t>(s + 2));
      });
    case key(Kind::kUPair, 8):
      return f([](S s) {
        return CellValue::upair(decode<std::uint32_t>(s), decode<std::uint32_t>(s + 4));
      });
    case key(Kind::kUPair, 16):
      return f([](S s) {
        return CellValue::upair(decode<std::uint64_t>(s), decode<std::uint64_t>(s + 8));
      });
    case key(Kind::kFPair, 8):
      return f([](S s) { return CellValue::fpair(decode<float>(s), decode<float>(s + 4)); });
    case key(Kind::kFPair, 16):
      return f([](S s) { return CellValue::fpair(decode<double>(s), decode<double>(s + 8)); });
    default:
      return f(nullptr);
  }
}

}  // namespace detail

// Inline: column access runs once per cell when whole results are read.
inline std::optional<CellValue> RowView::column(std::size_t i) const {
  if (i >= rtype_->num_columns()) return std::nullopt;
  const Column& c = rtype_->column(i);
  if (c.nullable && (bytes_[rtype_->null_byte(i)] & RowType::null_mask(i)) != 0) {
    return CellValue::null();
  }
  const std::uint8_t* s = bytes_.data() + c.offset;
  if (c.physical.kind == PhysicalType::Kind::kVarlen) {
    if (c.size != 8) return std::nullopt;
    const std::uint64_t off = coding::decode<std::uint32_t>(s);
    const std::uint64_t len = coding::decode<std::uint32_t>(s + 4);
    if (off < rtype_->row_size() || off + len > bytes_.size()) return std::nullopt;
    return CellValue::bytes(bytes_.subspan(off, len));
  }
  return detail::visit_slot_reader(c.physical.kind, c.size,
                                   [s](auto read) -> std::optional<CellValue> {
                                     if constexpr (std::is_null_pointer_v<decltype(read)>) {
                                       return std::nullopt;
                                     } else {
                                       return read(s);
                                     }
                                   });
}

}  // namespace krul
