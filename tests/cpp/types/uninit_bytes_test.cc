#include "types/uninit_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krul {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
// Reserving this much gives a buffer pages of its own; pages never written
// take no memory, so a few bytes may have them too.
constexpr std::size_t kPaged = UninitBytes::kPagedSize;

// `size` bytes counting up from `seed`, so that misplaced bytes show.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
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

  // Onto pages, then far past them: the bytes written so far stay.
  const std::vector<std::uint8_t> pattern = counting(3 * kPage + 5, 9);
  b.assign(pattern.begin(), pattern.end());
  b.resize(kPaged + 1);
  EXPECT_TRUE(b.paged());
  for (int i = 0; i < 3; ++i) {
    b.resize(b.size() * 2 + 1);
    b[b.size() - 1] = 0xee;
  }
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), b.begin()));
  EXPECT_EQ(b[b.size() - 1], 0xee);

  b.resize(pattern.size());
  UninitBytes copy = b;
  UninitBytes moved = std::move(b);
  EXPECT_EQ(copy, moved);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  b = copy;
  b.resize(2);
  EXPECT_EQ(copy_of(b), (std::vector<std::uint8_t>{pattern[0], pattern[1]}));
}

TEST(UninitBytesTest, SetLeadPlacesTheFirstByteIntoItsPage) {
  const std::vector<std::uint8_t> pattern = counting(2 * kPage + 3, 1);
  // Asked for before the buffer has pages, the lead applies once it has them.
  UninitBytes early;
  early.set_lead(kPage * 3 + 100);
  early.assign(pattern.begin(), pattern.end());
  EXPECT_EQ(early.lead(), 0u);
  early.reserve(kPaged);
  EXPECT_EQ(early.lead(), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(early.data()) % kPage, 100u);
  EXPECT_EQ(copy_of(early), pattern);

  // Asked for later, the bytes move, taking more room when the pages they
  // have are full.
  for (std::size_t lead : {std::size_t{0}, kPage - 1, std::size_t{17}}) {
    UninitBytes late;
    late.reserve(kPaged);
    late.assign(pattern.begin(), pattern.end());
    late.resize(late.capacity());
    late.set_lead(lead);
    EXPECT_EQ(late.lead(), lead);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(late.data()) % kPage, lead);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), late.begin()));
  }
}

// Parts of the given sizes, each with pages or not, and placed after the
// ones before it or not; joined, they hold the bytes of all of them in order.
struct Part {
  std::size_t size;
  bool paged = true;
  bool placed = true;
};
struct JoinCase {
  std::string name;
  std::vector<Part> parts;
  std::vector<bool> by_pages;  // what joins_by_pages answers for each later part
};

TEST(UninitBytesTest, JoinHoldsEveryPartsBytesInOrder) {
  const std::vector<JoinCase> cases{
      {"placed paged parts", {{3 * kPage + 5}, {7 * kPage + 3}, {2 * kPage}}, {true, true}},
      {"a part not placed is copied",
       {{kPage + 5}, {4 * kPage + 7, true, false}, {3 * kPage + 1}},
       {false, true}},
      {"heap parts", {{10, false}, {0, false}, {300, false}}, {false, false}},
      {"heap first, then paged", {{100, false}, {5 * kPage + 9}}, {true}},
      {"a part within its first page", {{kPage + 1}, {7}}, {true}},
      {"page-aligned sizes", {{2 * kPage}, {3 * kPage}}, {true}},
      {"paged first, then heap", {{kPage + 1}, {9, false}}, {false}},
      {"one part", {{kPage + 3}}, {}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UninitBytes> parts;
    std::vector<std::uint8_t> expected;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const Part& p = c.parts[i];
      UninitBytes part;
      if (p.placed) part.set_lead(offset);
      if (p.paged) part.reserve(kPaged);
      const std::vector<std::uint8_t> pattern = counting(p.size, static_cast<std::uint8_t>(i * 40));
      part.assign(pattern.begin(), pattern.end());
      expected.insert(expected.end(), pattern.begin(), pattern.end());
      if (i > 0) {
        EXPECT_EQ(part.joins_by_pages(offset), c.by_pages[i - 1]) << i;
      }
      offset += p.size;
      parts.push_back(std::move(part));
    }
    UninitBytes joined = UninitBytes::join(parts);
    EXPECT_EQ(copy_of(joined), expected);
    for (const UninitBytes& p : parts) EXPECT_TRUE(p.empty());
    // The joined buffer is a whole buffer: it grows and is freed as any.
    joined.resize(joined.size() + kPaged);
    joined[joined.size() - 1] = 0x5a;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), joined.begin()));
    EXPECT_EQ(joined[joined.size() - 1], 0x5a);
  }
}

}  // namespace
}  // namespace krul
