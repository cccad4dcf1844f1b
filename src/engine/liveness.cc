/*
 * Decides by node count first and then, where shards must be covered, by looking up ids shard by
 * shard.
 */
#include "engine/liveness.h"

#include <algorithm>
#include <unordered_set>

#include "engine/errors.h"

namespace krul::engine {

Result<void> check_liveness(LivenessCheck check, std::uint64_t size, std::span<const Node> nodes) {
  if (check == LivenessCheck::kAllNodesLive) {
    if (nodes.size() != size) return std::unexpected(not_enough_live_nodes());
    return {};
  }
  // Doubling the count avoids rounding half of size down: for size 5, two nodes fail (4 < 5) and
  // three pass.
  if (2 * static_cast<std::uint64_t>(nodes.size()) < size) {
    return std::unexpected(not_enough_live_nodes());
  }
  std::unordered_set<std::uint32_t> ids;
  for (const Node& n : nodes) ids.insert(n.id);
  // The count rule above bounds `size` by twice the number of nodes.
  for (std::uint64_t shard = 0; shard < size; ++shard) {
    const std::uint64_t replica = (shard + 1) % size;
    // The range tests come before the casts, as shard 2^32 would otherwise wrap to 0 and match
    // node 0.
    const bool covered =
        (shard <= UINT32_MAX && ids.contains(static_cast<std::uint32_t>(shard))) ||
        (replica <= UINT32_MAX && ids.contains(static_cast<std::uint32_t>(replica)));
    if (!covered) return std::unexpected(shard_not_covered(static_cast<std::uint32_t>(shard)));
  }
  return {};
}

}  // namespace krul::engine
