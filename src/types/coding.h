// types/coding.h
//
// Little-endian encoding and decoding, the one place where integers and
// floats become bytes and back. Put* appends to a byte buffer; Get* parses
// from the front of a span and advances it, returning false on short input;
// Encode*/Decode* work on raw pointers. Values are moved through memcpy,
// never through pointer casts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace krul::coding {

static_assert(std::endian::native == std::endian::little,
              "the row layout is little-endian and kept in memory as received");

using Bytes = std::vector<std::uint8_t>;

// REQUIRES: dst has room for sizeof(T) bytes.
template <class T>
inline void encode(std::uint8_t* dst, T value) {
  static_assert(std::is_arithmetic_v<T>);
  std::memcpy(dst, &value, sizeof(T));
}

// REQUIRES: src holds at least sizeof(T) bytes.
template <class T>
[[nodiscard]] inline T decode(const std::uint8_t* src) {
  static_assert(std::is_arithmetic_v<T>);
  T value;
  std::memcpy(&value, src, sizeof(T));
  return value;
}

// Put* append to any growable byte buffer: a vector of bytes, whatever its
// allocator, or UninitBytes.
template <class T, class Out>
inline void put(Out& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  encode<T>(out.data() + at, value);
}

template <class Out>
inline void put_bytes(Out& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 32-bit byte count followed by the bytes.
// REQUIRES: text.size() fits in 32 bits.
template <class Out>
inline void put_text(Out& out, std::string_view text) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

template <class T>
[[nodiscard]] inline bool get(std::span<const std::uint8_t>& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  value = decode<T>(in.data());
  in = in.subspan(sizeof(T));
  return true;
}

// Unsigned 128-bit request ids travel as sixteen little-endian bytes.
__extension__ typedef unsigned __int128 U128;

inline void encode_u128(std::uint8_t* dst, U128 value) {
  for (int i = 0; i < 16; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
[[nodiscard]] inline U128 decode_u128(const std::uint8_t* src) {
  U128 v = 0;
  for (int i = 15; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

}  // namespace krul::coding
