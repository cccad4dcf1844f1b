/*
 * Turns the first error that utf8::find_error reports into a kInvalidUtf8 report, with error_len
 * choosing between the two wordings and valid_up_to giving the byte position.
 */
#include "proto/utf8.h"

#include <fmt/format.h>

#include <optional>

#include "types/utf8.h"

namespace krul::proto {

Result<void> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::optional<utf8::Utf8Error> bad = utf8::find_error(bytes);
  if (!bad) return {};
  const std::string_view form =
      bad->error_len ? "invalid UTF-8 sequence at byte {}" : "incomplete UTF-8 sequence at byte {}";
  return std::unexpected(
      Report::make(GenericError::kInvalidUtf8, fmt::format(fmt::runtime(form), bad->valid_up_to)));
}

}  // namespace krul::proto
