/*
 * Turns the position found by the shared UTF-8 scanner into a report. The caller's source location
 * is passed down through each helper, so the report names the caller and not this code.
 */
#include "schema/utf8.h"

#include <fmt/format.h>

#include <optional>

#include "types/utf8.h"

namespace krul::schema {

Report invalid_utf8_sequence(std::size_t length, std::size_t index, std::source_location where) {
  return Report::make(GenericError::kInvalidUtf8,
                      fmt::format(fmt::runtime(kInvalidUtf8SequenceText), length, index), where);
}

Report incomplete_utf8(std::size_t index, std::source_location where) {
  return Report::make(GenericError::kInvalidUtf8,
                      fmt::format(fmt::runtime(kIncompleteUtf8Text), index), where);
}

Result<std::string_view> check_utf8(std::string_view bytes, std::source_location where) {
  const std::optional<utf8::Utf8Error> bad = utf8::find_error(bytes);
  if (!bad) return bytes;
  // No error length means the input ended mid-sequence; this test must precede the dereference
  // below. The bytes 61 62 E2 82 are incomplete from index 2.
  if (!bad->error_len) return std::unexpected(incomplete_utf8(bad->valid_up_to, where));
  return std::unexpected(invalid_utf8_sequence(*bad->error_len, bad->valid_up_to, where));
}

}  // namespace krul::schema
