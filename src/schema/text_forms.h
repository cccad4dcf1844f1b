// schema/text_forms.h
//
// The small text forms that schema renderings share: floats in their
// shortest round-trip decimal form, and strings quoted for debug renderings.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace krul::schema {

// The shortest decimal text that reads back to exactly `v`, in the form
// Python's repr uses: positional notation with at least one fractional digit
// ("1.0", "0.0001", "1234567890123456.0") for decimal exponents from -4 to
// 15, otherwise scientific with a signed exponent of at least two digits
// ("1e+16", "1.5e-07"). Non-finite values give "NaN", "inf" and "-inf".
[[nodiscard]] std::string float_text(double v);

// `s` in double quotes with '"' and '\' escaped by a backslash, tab, line feed
// and carriage return as \t, \n, \r and every other ASCII control character
// as \x followed by two lowercase hex digits. Other bytes are copied.
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace krul::schema
