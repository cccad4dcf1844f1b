// types/utf8.h
//
// Strict UTF-8 validation of bytes that arrive from outside: reply texts,
// schema files, coordinator entries, pickled state, row values. find_error
// finds the first bad sequence and says where it starts and how long it is;
// check() turns it into a GenericError::kInvalidUtf8 report in one of the
// wordings below, each kept where users already see it. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "types/report.h"

namespace krul::utf8 {

// Where well-formed UTF-8 stops.
struct Utf8Error {
  // Index of the first byte of the bad sequence; every byte before it is
  // well-formed UTF-8.
  std::size_t valid_up_to = 0;
  // Bytes of the longest prefix of a well-formed sequence starting at
  // valid_up_to (at least 1): the bytes a decoder gives up on. Absent when
  // the input ends inside a sequence that could still be completed.
  std::optional<std::size_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing when `bytes` are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF. Otherwise the first bad sequence.
[[nodiscard]] std::optional<Utf8Error> find_error(std::span<const std::uint8_t> bytes);

[[nodiscard]] inline std::optional<Utf8Error> find_error(std::string_view text) {
  return find_error(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// How a failure is told: `invalid` for a bad sequence, `incomplete` for
// bytes that end inside one; {at} is the index of its first byte, {len} the
// bytes given up on (Utf8Error::error_len).
struct Wording {
  std::string_view invalid;
  std::string_view incomplete;
};
// Texts in node replies.
inline constexpr Wording kReplyWording{"invalid UTF-8 sequence at byte {at}",
                                       "incomplete UTF-8 sequence at byte {at}"};
// Stored schemas, coordinator entries, pickled state and row values.
inline constexpr Wording kDecoderWording{"invalid utf-8 sequence of {len} bytes from index {at}",
                                         "incomplete utf-8 byte sequence from index {at}"};
// What a file reader reports when a file's bytes are not UTF-8.
inline constexpr std::string_view kStreamNotUtf8Text = "stream did not contain valid UTF-8";

// The message for `error` in `wording`.
[[nodiscard]] std::string describe(const Utf8Error& error, const Wording& wording);

// Succeeds when `bytes` are well-formed UTF-8; otherwise one frame of
// GenericError::kInvalidUtf8 describing the first bad sequence.
[[nodiscard]] Result<void> check(std::span<const std::uint8_t> bytes, const Wording& wording,
                                 std::source_location where = std::source_location::current());
[[nodiscard]] inline Result<void> check(
    std::string_view text, const Wording& wording,
    std::source_location where = std::source_location::current()) {
  return check(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), wording,
               where);
}

}  // namespace krul::utf8
