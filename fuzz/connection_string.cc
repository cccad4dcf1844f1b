// Connection strings and session paths. A parsed string written back in its
// plain form ("host:port,[v6]:port/chroot") parses to the same value; a valid
// path survives the trip through the chroot and back.
#include "zk/connection_string.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"

using krul::fuzz::check;
using krul::zk::ConnectionString;

namespace {

// Servers are joined by commas and the chroot follows the last port with no separator of its own,
// so host "::1" with port 2181 and chroot "/a" gives "[::1]:2181/a".
std::string written(const ConnectionString& c) {
  std::string out;
  for (const auto& s : c.servers) {
    // Each pass appends at least a colon and a port, so out is empty only before the first server.
    if (!out.empty()) out += ',';
    // Without brackets, a colon inside the host could be taken for the one before the port.
    const bool bracket = s.host.find(':') != std::string::npos || s.host.starts_with('[');
    out += bracket ? "[" + s.host + "]" : s.host;
    out += ':' + std::to_string(s.port);
  }
  return out + c.chroot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid_path = krul::zk::is_valid_path(text);
  check(!valid_path || text.starts_with('/'), "a valid path to be absolute");

  const auto parsed = ConnectionString::parse(text);
  if (!parsed) {
    // Rejecting the input is a normal outcome, but only with this error; any other aborts the run.
    check(parsed.error() == krul::zk::Error::BadArguments, "BadArguments");
    return 0;
  }
  check(!parsed->servers.empty(), "at least one server");
  for (const auto& s : parsed->servers) check(!s.host.empty() && s.port != 0, "host and port");
  check(parsed->chroot.empty() || krul::zk::is_valid_path(parsed->chroot), "a valid chroot");

  // The comparison is with the first parse, not with the input text, whose spelling may differ
  // from the plain form.
  const auto again = ConnectionString::parse(written(*parsed));
  check(again.has_value(), "the written form to parse");
  check(again && again->servers == parsed->servers && again->chroot == parsed->chroot,
        "the written form to parse to the same value");

  if (valid_path) {
    const std::string server = parsed->server_path(text);
    check(krul::zk::is_valid_path(server), "a valid server path");
    const auto back = parsed->client_path(server);
    check(back && *back == text, "a path to come back through the chroot");
  }
  return 0;
}
