/*
 * Feeds ring sizes and live node ids to the liveness check and compares its verdict, flattened to
 * one string, with the expected text. One mode asks which shards the ids cover, the other only how
 * many nodes there are.
 */
#include "engine/liveness.h"

#include <gtest/gtest.h>

#include <vector>

namespace krul::engine {
namespace {

std::string outcome(LivenessCheck check, std::uint64_t size, std::vector<std::uint32_t> ids) {
  std::vector<Node> nodes;
  for (std::uint32_t id : ids) nodes.push_back({id, "h:1"});
  Result<void> r = check_liveness(check, size, nodes);
  return r ? "ok" : r.error().display();
}

TEST(LivenessTest, EveryShardCovered) {
  constexpr auto kCheck = LivenessCheck::kEveryShardCovered;
  struct Case {
    std::uint64_t size;
    std::vector<std::uint32_t> ids;
    std::string expected;
  };
  // The number of nodes is judged before coverage: two of five fail by number although shard 2 is
  // uncovered too, while two of four go on to the shard lookup. In {4, {1, 3}}, shards 0 and 2
  // rest on replicas 1 and 3.
  const Case cases[] = {
      {4, {1, 3}, "ok"},
      {4, {0, 1}, "Primary and replica both down for shard 2"},
      {5, {0, 1}, "Not enough live nodes"},
      {3, {0, 1, 2}, "ok"},
      {3, {1}, "Not enough live nodes"},
      {2, {1}, "ok"},  // shard 0 on its replica, shard 1 on its primary
      {4, {7, 9}, "Primary and replica both down for shard 0"},  // ids outside the ring
      {0, {}, "ok"},
      {1, {}, "Not enough live nodes"},
      {4, {0xFFFFFFFF, 2}, "Primary and replica both down for shard 0"},
      {UINT64_MAX, {0, 1}, "Not enough live nodes"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(kCheck, c.size, c.ids), c.expected) << c.size;
}

TEST(LivenessTest, AllNodesLiveCountsOnly) {
  constexpr auto kCheck = LivenessCheck::kAllNodesLive;
  // Id 7 lies outside a ring of three and still counts. The number must match exactly, so a fourth
  // node fails as well.
  EXPECT_EQ(outcome(kCheck, 3, {0, 1, 7}), "ok");
  EXPECT_EQ(outcome(kCheck, 3, {0, 1}), "Not enough live nodes");
  EXPECT_EQ(outcome(kCheck, 3, {0, 1, 2, 3}), "Not enough live nodes");
  EXPECT_EQ(outcome(kCheck, 0, {}), "ok");
}

}  // namespace
}  // namespace krul::engine
