/*
 * Renders bytes, text and doubles in their debug form, appending to the caller's string so that
 * one buffer can collect several pieces. Byte literals are escaped byte by byte, while quoted text
 * is decoded one UTF-8 sequence at a time so that invisible characters can be spelled out by code
 * point. Floats start from fmt's output, which is then adjusted to the debug spelling.
 */
#include "types/debug_text.h"

#include <fmt/format.h>

#include <cmath>

namespace krul {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_byte_literal(std::string& out, std::span<const std::uint8_t> bytes) {
  // The 3 covers the b and the two quotes; escapes make the text longer and may still reallocate.
  out.reserve(out.size() + bytes.size() + 3);
  out += "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case 0:
        out += "\\0";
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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b >= 0x20 && b <= 0x7e) {
          out += static_cast<char>(b);
        } else {
          // The high nibble goes first, so 0x1f becomes \x1f; 0x7f and everything above it also
          // end up here.
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        }
    }
  }
  out += '"';
}

namespace {

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and
// its length, or length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  // Needs a non-empty s, which the loop in append_quoted guarantees.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length, the smallest code point that needs that many bytes. It rejects overlong
  // forms such as C0 80, which would otherwise decode to 0.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Control and invisible formatting characters, which a debug form spells out.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
         (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto [cp, len] = decode_utf8(text);
    if (len == 0) {
      // Not UTF-8: the byte as it is, so the text stays a faithful copy.
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // Returns early because "inf" has neither a point nor an exponent and would gain ".0" below.
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  std::string text = fmt::format("{}", value);
  // fmt writes "1e+20" and "1e-07"; the debug form has "1e20" and "1e-7".
  if (const std::size_t e = text.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (text[digits] == '+') {
      text.erase(digits, 1);
    } else if (text[digits] == '-') {
      ++digits;
    }
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  }
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

}  // namespace krul
