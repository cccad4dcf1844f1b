#include "types/uninit_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace krul {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// `size` bytes counting up from `seed`, so that misplaced bytes show.
UninitBytes counting(std::size_t size, std::uint8_t seed) {
  UninitBytes b;
  b.resize(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

std::vector<std::uint8_t> copy_of(const UninitBytes& b) { return {b.begin(), b.end()}; }

TEST(UninitBytesTest, KeepsItsBytesAsItGrowsOntoPagesAndBack) {
  UninitBytes b{1, 2, 3};
  b.push_back(4);
  const std::vector<std::uint8_t> small{5, 6};
  b.insert(b.end(), small.begin(), small.end());
  EXPECT_EQ(copy_of(b), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(b.paged());

  // Past the paged size, then far past it: the bytes written so far stay.
  const UninitBytes pattern = counting(3 * UninitBytes::kPagedSize + 5, 9);
  b.assign(pattern.begin(), pattern.end());
  EXPECT_TRUE(b.paged());
  for (int i = 0; i < 4; ++i) b.resize(b.size() * 2 + 1, 0xee);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), b.begin()));
  EXPECT_EQ(b[b.size() - 1], 0xee);

  UninitBytes copy = b;
  UninitBytes moved = std::move(b);
  EXPECT_EQ(copy, moved);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  b = copy;
  b.resize(2);
  EXPECT_EQ(copy_of(b), (std::vector<std::uint8_t>{pattern[0], pattern[1]}));
}

TEST(UninitBytesTest, SetLeadPlacesTheFirstByteIntoItsPage) {
  // Asked for before the buffer has pages, the lead applies once it has them.
  UninitBytes early;
  early.set_lead(kPage * 3 + 100);
  early.resize(10);
  EXPECT_EQ(early.lead(), 0u);
  const UninitBytes pattern = counting(UninitBytes::kPagedSize + 1, 1);
  early.assign(pattern.begin(), pattern.end());
  EXPECT_EQ(early.lead(), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(early.data()) % kPage, 100u);

  // Asked for later, the bytes move; a lead that needs more room than the
  // pages have gets it.
  for (std::size_t lead : {std::size_t{0}, kPage - 1, std::size_t{17}}) {
    UninitBytes late = pattern;
    late.reserve(late.size());
    late.set_lead(lead);
    EXPECT_EQ(late.lead(), lead);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(late.data()) % kPage, lead);
    EXPECT_EQ(late, pattern);
  }
}

// Parts of the given sizes, each placed after the ones before it when
// `placed` says so; joined, they hold the bytes of all of them in order.
struct JoinCase {
  std::string name;
  std::vector<std::size_t> sizes;
  std::vector<bool> placed;
  std::vector<bool> by_pages;  // what joins_by_pages answers for each later part
};

TEST(UninitBytesTest, JoinHoldsEveryPartsBytesInOrder) {
  const std::size_t big = UninitBytes::kPagedSize;
  const std::vector<JoinCase> cases{
      {"placed paged parts", {big + 5, big * 2 + 3, big + kPage}, {true, true, true}, {true, true}},
      {"a part not placed is copied", {big + 5, big + 7, big + 1}, {true, false, true}, {false, true}},
      {"heap parts", {10, 0, 300}, {true, true, true}, {false, false}},
      {"heap first, then paged", {100, big + 9}, {true, true}, {true}},
      {"a paged part within its first page", {big + 1, 7}, {true, true}, {true}},
      {"page-aligned sizes", {big, big}, {true, true}, {true}},
      {"one part", {big + 3}, {true}, {}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UninitBytes> parts;
    std::vector<std::uint8_t> expected;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      UninitBytes part;
      if (c.placed[i]) part.set_lead(offset);
      // A paged part only when it is large: as a reply's part grows.
      UninitBytes pattern = counting(c.sizes[i], static_cast<std::uint8_t>(i * 40));
      part.assign(pattern.begin(), pattern.end());
      if (c.sizes[i] == 7) {
        part.reserve(big);  // pages for a few bytes
        part.set_lead(offset);
      }
      expected.insert(expected.end(), pattern.begin(), pattern.end());
      if (i > 0) {
        EXPECT_EQ(part.joins_by_pages(offset), c.by_pages[i - 1]) << i;
      }
      offset += c.sizes[i];
      parts.push_back(std::move(part));
    }
    UninitBytes joined = UninitBytes::join(parts);
    EXPECT_EQ(copy_of(joined), expected);
    for (const UninitBytes& p : parts) EXPECT_TRUE(p.empty());
    // The joined buffer is a whole buffer: it grows and is freed as any.
    joined.resize(joined.size() + big, 0x5a);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), joined.begin()));
    EXPECT_EQ(joined[joined.size() - 1], 0x5a);
  }
}

}  // namespace
}  // namespace krul
