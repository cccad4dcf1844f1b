// proto/utf8.h
//
// UTF-8 validation of the texts in replies (the check itself is
// types/utf8.h; this adds the reply reader's wording).
#pragma once

#include <cstdint>
#include <span>

#include "types/report.h"

namespace krul::proto {

// Succeeds when `bytes` are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF. Otherwise a GenericError::kInvalidUtf8
// report names the position of the first bad sequence: "invalid UTF-8
// sequence at byte {}", or "incomplete UTF-8 sequence at byte {}" when the
// bytes end inside it.
[[nodiscard]] Result<void> check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace krul::proto
