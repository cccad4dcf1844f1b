// zk/jute.h
//
// Big-endian encoding and decoding of ZooKeeper's record format (jute): the
// one place where protocol integers and strings become bytes and back. put_*
// appends to a byte buffer; get_* parses from the front of a span and
// advances it, returning false on short or malformed input (the span is then
// left unspecified).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krul::zk::jute {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

inline void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_i32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

inline void put_i64(Bytes& out, std::int64_t v) {
  put_u32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

inline void put_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }

// A buffer or a ustring: 32-bit byte count, then the bytes.
inline void put_string(Bytes& out, std::string_view s) {
  put_i32(out, static_cast<std::int32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Writes the size of everything after the first 4 bytes into them.
// REQUIRES: frame starts with 4 reserved bytes.
inline void put_frame_length(Bytes& frame) {
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
}

// REQUIRES: src holds at least 4 bytes.
[[nodiscard]] inline std::uint32_t decode_u32(const std::uint8_t* src) {
  return (std::uint32_t{src[0]} << 24) | (std::uint32_t{src[1]} << 16) |
         (std::uint32_t{src[2]} << 8) | std::uint32_t{src[3]};
}

[[nodiscard]] inline bool get_i32(Input& in, std::int32_t& v) {
  if (in.size() < 4) return false;
  v = static_cast<std::int32_t>(decode_u32(in.data()));
  in = in.subspan(4);
  return true;
}

[[nodiscard]] inline bool get_i64(Input& in, std::int64_t& v) {
  if (in.size() < 8) return false;
  const std::uint64_t hi = decode_u32(in.data());
  const std::uint64_t lo = decode_u32(in.data() + 4);
  v = static_cast<std::int64_t>((hi << 32) | lo);
  in = in.subspan(8);
  return true;
}

[[nodiscard]] inline bool get_bool(Input& in, bool& v) {
  if (in.empty() || in[0] > 1) return false;
  v = in[0] == 1;
  in = in.subspan(1);
  return true;
}

// A count of -1 stands for a null buffer and reads as empty.
[[nodiscard]] inline bool get_string(Input& in, std::string& s) {
  std::int32_t n = 0;
  if (!get_i32(in, n) || n < -1) return false;
  if (n == -1) {
    s.clear();
    return true;
  }
  const auto size = static_cast<std::size_t>(n);
  if (in.size() < size) return false;
  s.assign(reinterpret_cast<const char*>(in.data()), size);
  in = in.subspan(size);
  return true;
}

[[nodiscard]] inline bool get_strings(Input& in, std::vector<std::string>& v) {
  std::int32_t n = 0;
  if (!get_i32(in, n) || n < -1) return false;
  v.clear();
  // Every element takes at least its 4-byte count: a larger count is corrupt
  // and must not reserve memory for it.
  if (n > 0 && static_cast<std::size_t>(n) > in.size() / 4) return false;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!get_string(in, v.emplace_back())) return false;
  }
  return true;
}

[[nodiscard]] inline bool skip(Input& in, std::size_t n) {
  if (in.size() < n) return false;
  in = in.subspan(n);
  return true;
}

}  // namespace krul::zk::jute
