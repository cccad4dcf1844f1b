// zk/connection_string.cc
#include "zk/connection_string.h"

#include <charconv>

namespace krul::zk {
namespace {

// Decodes one UTF-8 sequence from the front of s; nothing when malformed
// (truncated, overlong, a surrogate, beyond U+10FFFF).
std::optional<char32_t> next_code_point(std::string_view& s) {
  // Requires a non-empty view, which is_valid_path's loop condition ensures. The view advances
  // only on success.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs n bytes, which exposes overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  s.remove_prefix(n);
  return cp;
}

// The characters the server refuses in a path. It works on UTF-16 units, so
// anything beyond U+FFFF reaches it as a refused surrogate.
bool refused_character(char32_t c) {
  // The range from 0xD800 to 0xF8FF also takes in the private use area, and the last test has no
  // upper bound, so U+1F600 is refused too.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xF8FF) || c >= 0xFFF0;
}

std::optional<ServerAddress> parse_server(std::string_view entry) {
  ServerAddress server;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:2181" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":2181".
    server.host = std::string(entry.substr(1, close - 1));
    const auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      // A colon with nothing after it is an error here and in the branch below; the default port
      // applies only when there is no colon after the host.
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
      server.host = std::string(entry);
    } else {
      server.host = std::string(entry.substr(0, colon));
      port = entry.substr(colon + 1);
      // Splitting at the last colon turns an unbracketed "::1" into host ":" and port "1"; the
      // colon left in the host gives it away.
      if (port.empty() || server.host.find(':') != std::string::npos) return std::nullopt;
    }
  }
  if (server.host.empty()) return std::nullopt;
  server.port = kDefaultPort;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end test refuses "21x"; 0 and 65536 fail the
    // range test.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    server.port = static_cast<std::uint16_t>(value);
  }
  return server;
}

}  // namespace

bool is_valid_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  // For "/a/b" the components start at 1 and 3; after the last one start is size + 1, which ends
  // the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto c = next_code_point(rest);
    if (!c || refused_character(*c)) return false;
  }
  return true;
}

Expected<ConnectionString> ConnectionString::parse(std::string_view text) {
  ConnectionString result;
  auto hosts = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    hosts = text.substr(0, slash);
    const auto chroot = text.substr(slash);
    if (!is_valid_path(chroot)) return std::unexpected(make_error_code(Error::BadArguments));
    // "/" is stored as an empty chroot, otherwise server_path would turn "/a" into "//a".
    if (chroot != "/") result.chroot = std::string(chroot);
  }
  while (true) {
    const auto comma = hosts.find(',');
    // Without a comma the count is npos and the entry is all that remains. Empty entries, as in
    // "h1,," or an empty string, are refused by parse_server, so success implies at least one
    // server.
    const auto entry = hosts.substr(0, comma);
    auto server = parse_server(entry);
    if (!server) return std::unexpected(make_error_code(Error::BadArguments));
    result.servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return result;
}

std::string ConnectionString::server_path(std::string_view path) const {
  if (chroot.empty()) return std::string(path);
  // Appending "/" to chroot "/app" would give "/app/", whose trailing slash makes it invalid.
  if (path == "/") return chroot;
  std::string out = chroot;
  out += path;
  return out;
}

std::optional<std::string> ConnectionString::client_path(std::string_view path) const {
  if (chroot.empty()) return std::string(path);
  if (!path.starts_with(chroot)) return std::nullopt;
  const auto rest = path.substr(chroot.size());
  if (rest.empty()) return std::string("/");
  // A shared prefix is not enough: "/apple" starts with chroot "/app" but leaves "le", so it lies
  // outside.
  if (rest[0] != '/') return std::nullopt;
  return std::string(rest);
}

}  // namespace krul::zk
