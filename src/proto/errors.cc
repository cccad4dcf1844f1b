/*
 * Builds reports in two ways: where a cause is given, it is moved from and gains a frame; the
 * opcode and size errors start a new report around the offending number. Each passes `where` on,
 * because its default is evaluated at the call and so names the caller's line, not one here.
 */
#include "proto/errors.h"

#include <fmt/format.h>

#include <utility>

namespace krul::proto {

Report header_read_failed(Report cause, Where where) {
  return std::move(cause).context(ProtoError::kHeaderReadFailed, "header read failed", where);
}

// With name "range query" the text is "invalid range query body".
Report invalid_body(std::string_view name, Report cause, Where where) {
  return std::move(cause).context(ProtoError::kInvalidBody, fmt::format("invalid {} body", name),
                                  where);
}

Report invalid_opcode(std::uint32_t opcode, Where where) {
  return Report::make(ProtoError::kInvalidOpcode, fmt::format("invalid opcode: {}", opcode), where);
}

Report invalid_utf8(Report cause, Where where) {
  return std::move(cause).context(ProtoError::kInvalidUtf8, "invalid UTF8 bytes", where);
}

Report raw_read_failed(Report cause, Where where) {
  return std::move(cause).context(ProtoError::kRawReadFailed, "raw read failed", where);
}

Report raw_write_failed(Report cause, Where where) {
  return std::move(cause).context(ProtoError::kRawWriteFailed, "raw write failed", where);
}

Report size_too_big(std::uint64_t length, Where where) {
  return Report::make(ProtoError::kSizeTooBig, fmt::format("size too big: {}", length), where);
}

}  // namespace krul::proto
