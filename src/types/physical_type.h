// types/physical_type.h
//
// How a logical type is stored in the fixed part of a row: its physical type
// and the byte size of its slot. Every integer and float is little-endian. A
// Varlen slot holds a 32-bit offset (from the start of the row) and a 32-bit
// length of a value stored after the fixed part of the same row.
//
// Plain values; safe to share between threads.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "types/logical_type.h"
#include "types/report.h"

namespace krul {

struct PhysicalType {
  enum class Kind : std::uint8_t { kBool, kVarlen, kInt, kUint, kFloat, kIPair, kUPair, kFPair };

  Kind kind = Kind::kBool;
  std::uint8_t width = 0;  // bits of one value; 0 for kBool and kVarlen

  // Bytes of the slot in the fixed part of a row.
  [[nodiscard]] constexpr std::uint16_t size() const {
    switch (kind) {
      case Kind::kBool:
        return 1;
      case Kind::kVarlen:
        return 8;
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
        return width / 8;
      case Kind::kIPair:
      case Kind::kUPair:
      case Kind::kFPair:
        return 2 * (width / 8);
    }
    return 0;
  }

  friend constexpr bool operator==(PhysicalType, PhysicalType) = default;
};

// A logical type that breaks its own rules (a width outside the allowed ones,
// a range of "bool", a change of "ts") has no storage layout. The parser and
// the type-id decoder never produce one, so this is a consistency check on
// values built by hand.
enum class PhysicalTypeError { kNoLayout = 0 };
constexpr std::string_view error_set(PhysicalTypeError) { return "PhysicalTypeError"; }
inline constexpr std::string_view kNoLayoutText = "type has no storage layout: {}";
[[nodiscard]] Report no_layout(const LogicalType& t,
                               std::source_location where = std::source_location::current());

// The physical type of a logical type, after checking the width rules: an
// integer width is 8, 16, 32 or 64; a float width is 32 or 64; a timestamp or
// time period follows the float rule when its float flag is set and the
// integer rule otherwise.
[[nodiscard]] Result<PhysicalType> physical(const LogicalType& t);

[[nodiscard]] std::string_view to_string(PhysicalType::Kind k);

}  // namespace krul
