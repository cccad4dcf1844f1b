// engine/node.h
//
// A live server node as the coordinator lists it.
#pragma once

#include <cstdint>
#include <string>

namespace krul::engine {

struct Node {
  std::uint32_t id = 0;  // position in the ring, 0 to N-1 in a healthy cluster
  std::string addr;      // "host:port"

  friend bool operator==(const Node&, const Node&) = default;
};

// Node(3, "10.0.0.3:7000")
[[nodiscard]] std::string debug_string(const Node& node);

}  // namespace krul::engine
