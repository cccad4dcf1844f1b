#include "schema/utf8.h"

#include <fmt/format.h>

#include <cstdint>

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
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Continuation bytes needed and the allowed range of the first one; the
    // narrowed ranges exclude overlong forms, surrogates and values above
    // U+10FFFF.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      need = 2;
    } else if (lead == 0xED) {
      need = 2, hi = 0x9F;
    } else if (lead == 0xF0) {
      need = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    } else if (lead == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      return std::unexpected(invalid_utf8_sequence(1, i, where));
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return std::unexpected(incomplete_utf8(i, where));
      const auto c = static_cast<std::uint8_t>(bytes[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return std::unexpected(invalid_utf8_sequence(k, i, where));
    }
    i += need + 1;
  }
  return bytes;
}

}  // namespace krul::schema
