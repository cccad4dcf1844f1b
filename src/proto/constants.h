// proto/constants.h
//
// Wire values shared by the request writer and the reply reader of the node
// protocol: header layout, opcodes, protocol versions, buffer sizes and the
// log target. No logic lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/coding.h"

namespace krul::proto {

// Every request and reply starts with the request id (16 bytes) and the body
// length (4 bytes), both little-endian.
inline constexpr std::size_t kRequestIdSize = 16;
inline constexpr std::size_t kHeaderSize = kRequestIdSize + 4;

// Replies are read through a buffer of this size; larger reads go straight
// from the socket into the caller's memory.
inline constexpr std::size_t kReadBufferSize = 65536;

// Each connection counts its requests from 0; the first request carries 1.
using RequestId = coding::U128;

enum class Opcode : std::uint32_t {
  kDeleteRows = 3,
  kInsertRows = 5,
  kRangeQueryV1_0 = 6,
  kRangeQueryV1_1 = 9,
};

// The session's protocol version; it changes only the range query's opcode
// and reply body.
enum class ProtoVersion : std::uint8_t { kV1_0 = 0, kV1_1 = 1 };

inline constexpr std::string_view kLogTarget = "halvorin_types::proto::v1";

}  // namespace krul::proto
