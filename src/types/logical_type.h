// types/logical_type.h
//
// The logical type of a column: what kind of value it holds, independent of
// how the bytes are laid out (that is types/physical_type.h). Type strings
// such as "i32", "f64range" or "text[]" parse to a LogicalType and print back
// in canonical form; the node protocol names column types by numeric type ids.
// Nullability is not part of a logical type: a column keeps its nullable flag
// beside it.
//
// All types here are plain values: copied freely, compared structurally, safe
// to share between threads.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "types/report.h"

namespace krul {

enum class ScalarKind : std::uint8_t { kBool, kInt, kUint, kFloat, kTimestamp, kTimePeriod };

// A kind, a width in bits and a float flag. The width of kBool and the float
// flag of kInt, kUint and kFloat carry no meaning and are zero in every value
// made through the named constructors, which are the only values the parser
// and the type-id decoder produce.
struct ScalarType {
  ScalarKind kind = ScalarKind::kBool;
  std::uint8_t width = 0;
  bool is_float = false;

  static constexpr ScalarType boolean() { return {ScalarKind::kBool, 0, false}; }
  static constexpr ScalarType int_(std::uint8_t width) { return {ScalarKind::kInt, width, false}; }
  static constexpr ScalarType uint(std::uint8_t width) { return {ScalarKind::kUint, width, false}; }
  static constexpr ScalarType float_(std::uint8_t width) {
    return {ScalarKind::kFloat, width, false};
  }
  static constexpr ScalarType ts() { return {ScalarKind::kTimestamp, 64, true}; }
  static constexpr ScalarType epoch() { return {ScalarKind::kTimestamp, 32, false}; }
  static constexpr ScalarType tp() { return {ScalarKind::kTimePeriod, 64, true}; }

  friend constexpr bool operator==(ScalarType, ScalarType) = default;
};

[[nodiscard]] constexpr bool is_numeric(ScalarType s) {
  return s.kind == ScalarKind::kInt || s.kind == ScalarKind::kUint || s.kind == ScalarKind::kFloat;
}
[[nodiscard]] constexpr bool is_timestamp(ScalarType s) { return s.kind == ScalarKind::kTimestamp; }

enum class GeoKind : std::uint8_t {
  kPoint,
  kLine,
  kPolygon,
  kMultiPoint,
  kMultiLine,
  kMultiPolygon
};

// A tagged union over the variants below, in this order. An array owns its
// element; nested arrays are kept as an element that is not an array plus a
// nesting depth, so copying, comparing, printing and destroying never recurse,
// whatever the depth of the type string they came from.
class LogicalType {
 public:
  enum class Tag : std::uint8_t {
    kScalar,
    kText,
    kBlob,
    kScalarChange,
    kScalarRange,
    kScalarMultiRange,
    kArray,
    kGeometry,
    kGeography,
    kGeometric,
    kGeographic,
  };

  // Scalar "bool".
  constexpr LogicalType() = default;

  static constexpr LogicalType scalar(ScalarType s) { return {Tag::kScalar, s, {}}; }
  static constexpr LogicalType text() { return {Tag::kText, {}, {}}; }
  static constexpr LogicalType blob() { return {Tag::kBlob, {}, {}}; }
  // These three do not check the element rules (numeric, or numeric or
  // timestamp); the parser does, and physical() checks again.
  static constexpr LogicalType scalar_change(ScalarType s) { return {Tag::kScalarChange, s, {}}; }
  static constexpr LogicalType scalar_range(ScalarType s) { return {Tag::kScalarRange, s, {}}; }
  static constexpr LogicalType scalar_multi_range(ScalarType s) {
    return {Tag::kScalarMultiRange, s, {}};
  }
  static constexpr LogicalType array(LogicalType element) {
    element.array_depth_ += 1;
    return element;
  }
  static constexpr LogicalType geometry() { return {Tag::kGeometry, {}, {}}; }
  static constexpr LogicalType geography() { return {Tag::kGeography, {}, {}}; }
  static constexpr LogicalType geometric(GeoKind k) { return {Tag::kGeometric, {}, k}; }
  static constexpr LogicalType geographic(GeoKind k) { return {Tag::kGeographic, {}, k}; }

  [[nodiscard]] constexpr Tag tag() const { return array_depth_ > 0 ? Tag::kArray : base_; }
  // REQUIRES: tag() is kScalar, kScalarChange, kScalarRange or kScalarMultiRange.
  [[nodiscard]] constexpr ScalarType scalar_type() const { return scalar_; }
  // REQUIRES: tag() is kGeometric or kGeographic.
  [[nodiscard]] constexpr GeoKind geo_kind() const { return geo_; }
  // REQUIRES: tag() is kArray.
  [[nodiscard]] constexpr LogicalType element() const {
    LogicalType e = *this;
    e.array_depth_ -= 1;
    return e;
  }
  // How many array levels wrap the innermost element (0 for a non-array);
  // innermost() is that element.
  [[nodiscard]] constexpr std::size_t array_depth() const { return array_depth_; }
  [[nodiscard]] constexpr LogicalType innermost() const {
    LogicalType e = *this;
    e.array_depth_ = 0;
    return e;
  }

  friend constexpr bool operator==(const LogicalType& a, const LogicalType& b) {
    if (a.array_depth_ != b.array_depth_ || a.base_ != b.base_) return false;
    switch (a.base_) {
      case Tag::kScalar:
      case Tag::kScalarChange:
      case Tag::kScalarRange:
      case Tag::kScalarMultiRange:
        return a.scalar_ == b.scalar_;
      case Tag::kGeometric:
      case Tag::kGeographic:
        return a.geo_ == b.geo_;
      default:
        return true;
    }
  }

 private:
  constexpr LogicalType(Tag base, ScalarType s, GeoKind g) : base_(base), scalar_(s), geo_(g) {}

  Tag base_ = Tag::kScalar;  // never kArray
  ScalarType scalar_{};
  GeoKind geo_ = GeoKind::kPoint;
  std::size_t array_depth_ = 0;
};

// Canonical printing: aliases are never printed ("int32" prints "i32").
[[nodiscard]] std::string to_string(ScalarType s);
[[nodiscard]] std::string_view to_string(GeoKind k);
[[nodiscard]] std::string to_string(const LogicalType& t);

// The parser's error: the innermost part of the input that could not be read
// as a type.
enum class TypeParseError { kInvalidTypeString = 0 };
constexpr std::string_view error_set(TypeParseError) { return "TypeParseError"; }
inline constexpr std::string_view kInvalidTypeStringText = "Invalid type string: {}";
[[nodiscard]] Report invalid_type_string(
    std::string_view part, std::source_location where = std::source_location::current());

// Parses a type string. Matching is exact: byte for byte, case-sensitive, no
// trimming, no nullable mark. A suffix or prefix applied to an element that
// breaks its rule ("boolrange", "cepoch", "text[]range") is rejected with the
// whole string of that level as the unmatched part.
[[nodiscard]] Result<LogicalType> parse_type(std::string_view s);

// A type id the node protocol does not define. The protocol layer reports it
// under its own error family; the frame made here is the root cause.
enum class TypeIdError { kUnknownTypeId = 0 };
constexpr std::string_view error_set(TypeIdError) { return "TypeIdError"; }
inline constexpr std::string_view kUnknownTypeIdText = "unknown type id: {}";
[[nodiscard]] Report unknown_type_id(std::uint32_t id,
                                     std::source_location where = std::source_location::current());

// Decodes a column type id of the node protocol.
[[nodiscard]] Result<LogicalType> type_from_id(std::uint32_t id);

}  // namespace krul

template <>
struct fmt::formatter<krul::LogicalType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const krul::LogicalType& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(krul::to_string(t), ctx);
  }
};
