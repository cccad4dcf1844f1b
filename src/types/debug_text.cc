#include "types/debug_text.h"

#include <fmt/format.h>

#include <cmath>

namespace krul {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_byte_literal(std::string& out, std::span<const std::uint8_t> bytes) {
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
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        }
    }
  }
  out += '"';
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto b = static_cast<std::uint8_t>(ch);
    switch (ch) {
      case '\0':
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
        if (b < 0x20 || b == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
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
