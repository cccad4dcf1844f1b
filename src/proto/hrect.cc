/*
 * Encodes a list of hyper-rectangles by first checking the counts and adding up the exact size,
 * then writing, so that the narrowing casts cannot lose bits and the output is reserved once.
 */
#include "proto/hrect.h"

#include <cstdint>
#include <limits>

#include "proto/errors.h"

namespace krul::proto {

Result<coding::Bytes> encode_hrects(std::span<const Hrect> hrects) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  if (hrects.empty()) {
    return std::unexpected(Report::make(GenericError::kInvalidInput,
                                        "a hyper-rectangle list needs at least one rectangle"));
  }
  if (hrects.size() > kMaxCount) return std::unexpected(size_too_big(hrects.size()));
  // One rectangle of two dimensions takes 4 + (4 + 16 * 2) = 40 bytes.
  std::size_t size = 4;
  for (const Hrect& h : hrects) {
    if (h.size() > kMaxCount) return std::unexpected(size_too_big(h.size()));
    size += 4 + 16 * h.size();
  }
  coding::Bytes out;
  out.reserve(size);
  coding::put<std::uint32_t>(out, static_cast<std::uint32_t>(hrects.size()));
  for (const Hrect& h : hrects) {
    coding::put<std::uint32_t>(out, static_cast<std::uint32_t>(h.size()));
    for (const Range& r : h) {
      coding::put<double>(out, r.low);
      coding::put<double>(out, r.high);
    }
  }
  return out;
}

}  // namespace krul::proto
