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

// Limits on what a node's reply may make the reader allocate. A reply
// announces its lengths before their bytes arrive, and a node is not
// trusted to send what it announced:
//
// - a text (status message, column name, query id) is at most 1 MiB; no node
//   sends more, and a longer one fails the reply before any of it is
//   allocated;
// - row data grows with what has arrived: at most kReadAhead or three times
//   the bytes already received, whichever is more, is allocated ahead of
//   the reads. That memory stays untouched (not resident) until the reads
//   fill it, so a node that announces 4 GiB and sends little costs address
//   space, not memory. Replies up to kReadAhead land in one allocation
//   without a copy (a smaller step made 256 MiB replies decode about 20%
//   slower, copying and faulting their first part twice); larger ones grow
//   fourfold per step, copying at most a third of their bytes.
inline constexpr std::uint32_t kMaxTextSize = 1 << 20;
#ifdef KRUL_FUZZING
// Fuzz inputs are a few kilobytes, so a smaller step lets them reach the
// growth past the first allocation. It also keeps each input cheap: under
// coverage instrumentation the compiler keeps the empty per-byte loop that
// growing without clearing compiles to, and 256 MiB of it takes a second.
inline constexpr std::size_t kReadAhead = std::size_t{64} << 10;
#else
inline constexpr std::size_t kReadAhead = std::size_t{256} << 20;
#endif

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
