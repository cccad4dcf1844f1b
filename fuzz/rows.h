// fuzz/rows.h
//
// The input format of the rows target, shared with the seed writer:
//   column count (u8, at most 8), per column a u8: index into kRowsTypes,
//   bit 7 nullable;
//   part count (u8, at most 4), per part:
//     flags (u8): bit 0 the row size follows as a u16 (else the row type's),
//                 bit 1 row offsets follow as a u8 count and that many u32;
//     data length (u16) and as many bytes as remain of it.
// Integers are little-endian; a short input ends the description early.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "types/coding.h"

namespace krul::fuzz {

inline constexpr std::string_view kRowsTypes[] = {
    "bool", "i8",    "u16",      "i32",      "u64",          "f32",     "f64",
    "ts",   "epoch", "tp",       "i32range", "f64change",    "u8range", "text",
    "blob", "i32[]", "geometry", "gpoint",   "i64multirange"};

// Reads from the front; a short input reads as zeros and empties.
class FrontReader {
 public:
  explicit FrontReader(std::span<const std::uint8_t> in) : in_(in) {}

  template <class T>
  T take() {
    T v{};
    if (!coding::get<T>(in_, v)) in_ = {};
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::span<const std::uint8_t> out = in_.first(std::min(n, in_.size()));
    in_ = in_.subspan(out.size());
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace krul::fuzz
