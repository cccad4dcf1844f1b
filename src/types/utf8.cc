#include "types/utf8.h"

#include <fmt/format.h>

namespace krul::utf8 {

namespace {

// Length of the sequence a lead byte opens (0 for a byte that opens none),
// and the range its second byte must fall in; the later bytes are always
// 80..BF. The narrowed ranges exclude overlong forms, surrogates and values
// above U+10FFFF.
struct Lead {
  std::size_t length;
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

Lead classify(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Error> find_error(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const Lead lead = classify(bytes[i]);
    if (lead.length == 1) {
      ++i;
      continue;
    }
    if (lead.length == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < lead.length; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const std::uint8_t lo = k == 1 ? lead.second_lo : 0x80;
      const std::uint8_t hi = k == 1 ? lead.second_hi : 0xBF;
      if (bytes[i + k] < lo || bytes[i + k] > hi) return Utf8Error{i, k};
    }
    i += lead.length;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error, const Wording& wording) {
  const std::string_view form = error.error_len ? wording.invalid : wording.incomplete;
  return fmt::format(fmt::runtime(form), fmt::arg("at", error.valid_up_to),
                     fmt::arg("len", error.error_len.value_or(0)));
}

Result<void> check(std::span<const std::uint8_t> bytes, const Wording& wording,
                   std::source_location where) {
  const std::optional<Utf8Error> bad = find_error(bytes);
  if (!bad) return {};
  return std::unexpected(Report::make(GenericError::kInvalidUtf8, describe(*bad, wording), where));
}

}  // namespace krul::utf8
