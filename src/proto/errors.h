// proto/errors.h
//
// The protocol error kinds and their texts. A protocol error never travels
// alone: each constructor below puts its frame in front of the cause it
// explains (the operating system's error, the reader's "early eof" or
// "idle timeout", the UTF-8 decoder's message), except SizeTooBig, which is
// its own cause.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "types/report.h"

namespace krul::proto {

enum class ProtoError {
  kHeaderReadFailed = 0,  // "header read failed"
  kInvalidBody = 1,       // "invalid {} body" with the message's name
  kInvalidOpcode = 2,     // "invalid opcode: {}"
  kInvalidUtf8 = 3,       // "invalid UTF8 bytes"
  kRawReadFailed = 4,     // "raw read failed"
  kRawWriteFailed = 5,    // "raw write failed"
  kSizeTooBig = 6,        // "size too big: {}" with the offending length
};
constexpr std::string_view error_set(ProtoError) { return "ProtoError"; }

using Where = std::source_location;

[[nodiscard]] Report header_read_failed(Report cause, Where where = Where::current());
// `name` names the message whose body is malformed, e.g. "range query".
[[nodiscard]] Report invalid_body(std::string_view name, Report cause,
                                  Where where = Where::current());
[[nodiscard]] Report invalid_opcode(std::uint32_t opcode, Where where = Where::current());
[[nodiscard]] Report invalid_utf8(Report cause, Where where = Where::current());
[[nodiscard]] Report raw_read_failed(Report cause, Where where = Where::current());
[[nodiscard]] Report raw_write_failed(Report cause, Where where = Where::current());
[[nodiscard]] Report size_too_big(std::uint64_t length, Where where = Where::current());

}  // namespace krul::proto
