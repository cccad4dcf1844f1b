// proto/hrect.h
//
// Hyper-rectangles and their wire form, shared by the range query and the
// delete request: a 32-bit rectangle count, then per rectangle a 32-bit
// dimension count and a (low, high) pair of 64-bit floats per dimension.
// Rectangles keep their order and each its own dimension count.
#pragma once

#include <span>
#include <vector>

#include "types/coding.h"
#include "types/report.h"

namespace krul::proto {

struct Range {
  double low = 0;
  double high = 0;

  friend bool operator==(const Range&, const Range&) = default;
};

// One Range per dimension.
using Hrect = std::vector<Range>;

// Encodes the list. An empty list has no meaning to a node and fails with
// GenericError::kInvalidInput; a count beyond 32 bits fails with SizeTooBig.
[[nodiscard]] Result<coding::Bytes> encode_hrects(std::span<const Hrect> hrects);

}  // namespace krul::proto
