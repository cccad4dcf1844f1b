/*
 * Renders floats and quoted strings as text. A float is turned into its shortest digits and a
 * decimal exponent, and the point is then placed by hand, because the library's own choice between
 * positional and scientific form follows other rules.
 */
#include "schema/text_forms.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace krul::schema {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero compares equal to negative zero, so only the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, "d.ddde±x"; then laid out
  // again by the decimal exponent.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double in scientific form
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  // The copy supplies the terminating null that atoi needs; atoi accepts the sign, so "+16" gives
  // 16 and "-07" gives -7.
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      // 0.00015 is 1.5e-04: digits "15" and exponent -4 give three zeros after the point, then the
      // digits.
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp10) + 1;
      // 1200 is 1.2e+03: digits "12" and an integer length of 4 need two zeros of padding, giving
      // "1200.0". With 12.5, digits "125" and length 2, the other branch splits them as "12" and
      // "5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The sign is written separately, hence abs; 02 is a minimum width, so an exponent of 100 keeps
  // its three digits.
  fmt::format_to(std::back_inserter(out), "e{}{:02}", exp10 < 0 ? '-' : '+', std::abs(exp10));
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Unlike the JSON writer's escapes, backspace and form feed have no short form here and
        // come out as \x08 and \x0c, so this text is not valid JSON.
        if (u < 0x20 || u == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace krul::schema
