#include "engine/config.h"

#include <fmt/format.h>

namespace krul::engine {
namespace {

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and
// its length, or length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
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
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_unprintable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
         (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string_view name(ProtoVersion v) { return v == ProtoVersion::kV1_0 ? "V1_0" : "V1_1"; }

std::string_view name(LivenessCheck c) {
  return c == LivenessCheck::kAllNodesLive ? "AllNodesLive" : "EveryShardCovered";
}

std::string debug_duration(std::chrono::nanoseconds d) {
  const auto count = d.count();
  const auto secs = count / 1'000'000'000;
  auto nanos = count % 1'000'000'000;
  if (nanos == 0) return fmt::format("{}s", secs);
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", secs, frac);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [cp, len] = decode_utf8(text);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(text[0]));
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
  return out;
}

std::string debug_string(const SessionConfig& config) {
  return fmt::format(
      "SessionConfig {{ zk_conn_str: {}, proto_version: {}, resp_timeout: {}, liveness_check: {} "
      "}}",
      debug_quoted(config.zk_conn_str), name(config.proto_version),
      debug_duration(config.resp_timeout), name(config.liveness_check));
}

}  // namespace krul::engine
