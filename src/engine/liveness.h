// engine/liveness.h
//
// Whether the live nodes form a usable cluster of `size` nodes. Shard i has
// its primary on node i and its replica on node (i + 1) mod size.
#pragma once

#include <cstdint>
#include <span>

#include "engine/config.h"
#include "engine/node.h"
#include "types/report.h"

namespace krul::engine {

// AllNodesLive: exactly `size` entries (ids are not examined).
// EveryShardCovered: at least half the nodes, and every shard's primary or
// replica present; the first uncovered shard is reported.
// Fails with NotEnoughLiveNodes or ShardNotCovered.
[[nodiscard]] Result<void> check_liveness(LivenessCheck check, std::uint64_t size,
                                          std::span<const Node> nodes);

}  // namespace krul::engine
