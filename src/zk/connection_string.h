// zk/connection_string.h
//
// ZooKeeper's connection string, "host:port,host:port/chroot", and the paths
// the client sends. A chroot makes every path of the session relative to it:
// it is put in front of request paths and taken off the paths the server
// reports back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zk/constants.h"
#include "zk/error.h"

namespace krul::zk {

struct ServerAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

struct ConnectionString {
  std::vector<ServerAddress> servers;  // never empty once parsed
  std::string chroot;                  // empty when the session works at the root

  // Servers are separated by ","; a port defaults to 2181; an IPv6 address
  // is written in brackets ("[::1]:2181"); everything from the first "/" on
  // is the chroot, which must be a valid path ("/" alone means none).
  // Fails with Error::BadArguments.
  [[nodiscard]] static Expected<ConnectionString> parse(std::string_view text);

  // The server's form of a session path. REQUIRES: is_valid_path(path).
  [[nodiscard]] std::string server_path(std::string_view path) const;

  // The session's form of a path the server reports; nothing when the path
  // lies outside the chroot.
  [[nodiscard]] std::optional<std::string> client_path(std::string_view server_path) const;
};

// An absolute path as ZooKeeper accepts it: "/" or "/"-separated non-empty
// components, no trailing "/", no "." or ".." component, valid UTF-8 without
// control characters.
[[nodiscard]] bool is_valid_path(std::string_view path);

}  // namespace krul::zk
