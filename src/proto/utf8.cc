#include "proto/utf8.h"

#include <fmt/format.h>

#include <cstddef>

namespace krul::proto {

namespace {

// Length of the sequence a lead byte opens, and the range its second byte
// must fall in (the later bytes are always 80..BF).
struct Lead {
  int length;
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

Result<void> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const Lead lead = classify(bytes[i]);
    if (lead.length == 1) {
      ++i;
      continue;
    }
    bool ok = lead.length != 0;
    int k = 1;
    for (; ok && k < lead.length && i + k < n; ++k) {
      const std::uint8_t lo = k == 1 ? lead.second_lo : 0x80;
      const std::uint8_t hi = k == 1 ? lead.second_hi : 0xBF;
      ok = bytes[i + k] >= lo && bytes[i + k] <= hi;
    }
    if (!ok) {
      return std::unexpected(Report::make(GenericError::kInvalidUtf8,
                                          fmt::format("invalid UTF-8 sequence at byte {}", i)));
    }
    if (k < lead.length) {
      return std::unexpected(Report::make(GenericError::kInvalidUtf8,
                                          fmt::format("incomplete UTF-8 sequence at byte {}", i)));
    }
    i += static_cast<std::size_t>(lead.length);
  }
  return {};
}

}  // namespace krul::proto
