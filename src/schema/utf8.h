// schema/utf8.h
//
// Strict UTF-8 checking for text that arrives as bytes: pickled schema state,
// schema files, coordinator entries. A failure is one frame of
// GenericError::kInvalidUtf8 whose text is the decoder's message, naming the
// first bad sequence by its byte index. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

#include "types/report.h"

namespace krul::schema {

inline constexpr std::string_view kInvalidUtf8SequenceText =
    "invalid utf-8 sequence of {} bytes from index {}";
inline constexpr std::string_view kIncompleteUtf8Text =
    "incomplete utf-8 byte sequence from index {}";
// The text a file reader reports when a file's bytes are not UTF-8.
inline constexpr std::string_view kStreamNotUtf8Text = "stream did not contain valid UTF-8";

// `length` is the number of bytes of the longest prefix of a well-formed
// sequence starting at `index` (at least 1), the bytes the decoder gives up on.
[[nodiscard]] Report invalid_utf8_sequence(
    std::size_t length, std::size_t index,
    std::source_location where = std::source_location::current());
// The bytes end inside a sequence that began at `index`.
[[nodiscard]] Report incomplete_utf8(std::size_t index,
                                     std::source_location where = std::source_location::current());

// Returns `bytes` unchanged when they are well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF); otherwise the report for the
// first bad sequence.
[[nodiscard]] Result<std::string_view> check_utf8(
    std::string_view bytes, std::source_location where = std::source_location::current());

}  // namespace krul::schema
