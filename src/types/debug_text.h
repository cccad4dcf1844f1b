// types/debug_text.h
//
// Pieces of the debug form of values (the Rows dump, metadata, cell values):
// byte-string literals, quoted strings and floats, each appended to a string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krul {

// b"..." with printable ASCII as is, \" and \\ escaped, \0 \t \n \r, and
// every other byte as \x with two lower-case hex digits.
void append_byte_literal(std::string& out, std::span<const std::uint8_t> bytes);

// "..." with \" \\ \0 \t \n \r escaped and other control characters as
// \u{..}; every other byte, UTF-8 included, as is.
void append_quoted(std::string& out, std::string_view text);

// The shortest text that reads back to the same double, with ".0" on
// integral values ("7.0", "1.5", "1e20", "NaN", "inf", "-inf").
void append_float(std::string& out, double value);

}  // namespace krul
