// types/utf8.h
//
// Strict UTF-8 validation of bytes that arrive from outside: reply texts,
// schema files, coordinator entries, pickled state. It finds the first bad
// sequence and says where it starts and how long it is; each caller words its
// own message from that. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

}  // namespace krul::utf8
