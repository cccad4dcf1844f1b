/*
 * Builds the engine's Reports, each from a fixed code and message. Functions given a cause consume
 * it and add their frame to it through context; those without one start a new Report through make.
 * Each passes on its where argument, whose default in the header is evaluated at the call, so the
 * Report carries the caller's position and not a line in here.
 */
#include "engine/errors.h"

#include <fmt/format.h>

namespace krul::engine {

Report coordinator_unreachable(Report cause, std::source_location where) {
  return std::move(cause).context(CoordinationError::kCoordinatorUnreachable,
                                  "Coordinator service unreachable", where);
}

Report property_corrupted(std::string_view path, std::source_location where) {
  return Report::make(CoordinationError::kPropertyCorrupted,
                      fmt::format("Coordination property {} corrupted", path), where);
}

Report property_corrupted(Report cause, std::string_view path, std::source_location where) {
  return std::move(cause).context(CoordinationError::kPropertyCorrupted,
                                  fmt::format("Coordination property {} corrupted", path), where);
}

Report property_missing(Report cause, std::string_view path, std::source_location where) {
  return std::move(cause).context(CoordinationError::kPropertyMissing,
                                  fmt::format("Coordination property {} missing", path), where);
}

Report tcp_connect_failed(Report cause, std::source_location where) {
  return std::move(cause).context(ClusterError::kTcpConnectFailed, "TCP connect failed", where);
}

Report not_enough_live_nodes(std::source_location where) {
  return Report::make(ClusterError::kNotEnoughLiveNodes, "Not enough live nodes", where);
}

// For shard 3 the message reads "Primary and replica both down for shard 3".
Report shard_not_covered(std::uint32_t shard, std::source_location where) {
  return Report::make(ClusterError::kShardNotCovered,
                      fmt::format("Primary and replica both down for shard {}", shard), where);
}

}  // namespace krul::engine
