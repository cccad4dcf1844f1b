// engine/errors.h
//
// The session engine's own error sets. They travel as frames of a Report,
// usually in front of the coordinator client's or the system's error.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "types/report.h"

namespace krul::engine {

enum class CoordinationError {
  kCoordinatorUnreachable = 0,  // "Coordinator service unreachable"
  kPropertyCorrupted = 1,       // "Coordination property {} corrupted"
  kPropertyMissing = 2,         // "Coordination property {} missing"
};
constexpr std::string_view error_set(CoordinationError) { return "CoordinationError"; }

enum class ClusterError {
  kTcpConnectFailed = 0,    // "TCP connect failed"
  kNotEnoughLiveNodes = 1,  // "Not enough live nodes"
  kShardNotCovered = 2,     // "Primary and replica both down for shard {}"
};
constexpr std::string_view error_set(ClusterError) { return "ClusterError"; }

[[nodiscard]] Report coordinator_unreachable(
    Report cause, std::source_location where = std::source_location::current());
[[nodiscard]] Report property_corrupted(
    std::string_view path, std::source_location where = std::source_location::current());
[[nodiscard]] Report property_corrupted(
    Report cause, std::string_view path,
    std::source_location where = std::source_location::current());
[[nodiscard]] Report property_missing(Report cause, std::string_view path,
                                      std::source_location where = std::source_location::current());

[[nodiscard]] Report tcp_connect_failed(
    Report cause, std::source_location where = std::source_location::current());
[[nodiscard]] Report not_enough_live_nodes(
    std::source_location where = std::source_location::current());
[[nodiscard]] Report shard_not_covered(
    std::uint32_t shard, std::source_location where = std::source_location::current());

}  // namespace krul::engine
