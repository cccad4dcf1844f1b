// Reading rows must not allocate: this binary counts every operator new of
// the process, so it is kept apart from the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "types/coding.h"
#include "types/rows.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that through the
// inlined standard allocator and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace krul {
namespace {

RowType make_type(const std::vector<std::pair<std::string, std::string>>& cols) {
  std::vector<ColumnDef> defs;
  for (const auto& [name, type] : cols) {
    const bool nullable = type.ends_with('?');
    defs.push_back(
        {name, parse_type(type.substr(0, type.size() - (nullable ? 1 : 0))).value(), nullable});
  }
  return RowType::make("record", defs).value();
}

TEST(RowsAllocationTest, IteratingAndReadingColumnsAllocatesNothing) {
  // row_size 16: a@0 i32, b@4 text?, c@12 i8range, bitmap byte 15; values
  // start at 24.
  RowType rt = make_type({{"a", "i32"}, {"b", "text?"}, {"c", "i8range"}});
  ASSERT_EQ(rt.row_size(), 16);
  Rows rows = Rows::new_empty(rt, 64);
  for (std::int32_t i = 0; i < 10; ++i) {
    const std::size_t len = 24 + static_cast<std::size_t>(i);
    std::span<std::uint8_t> row = rows.add_row(len).value();
    coding::encode<std::int32_t>(row.data(), i);
    coding::encode<std::uint32_t>(row.data() + 4, 24);
    coding::encode<std::uint32_t>(row.data() + 8, static_cast<std::uint32_t>(i));
    row[12] = static_cast<std::uint8_t>(-i);
    row[13] = static_cast<std::uint8_t>(i);
    if (i % 3 == 0) row[15] = 0x02;  // b is null
  }
  ASSERT_TRUE(rows.validate().has_value());
  ASSERT_GT(rows.num_parts(), 3u);
  const SharedRows shared = share(std::move(rows));

  const std::size_t before = g_allocations.load();
  std::int64_t ints = 0;
  std::size_t bytes = 0, nulls = 0, misses = 0, count = 0;
  for (RowView r : *shared) {
    ++count;
    for (std::size_t i = 0; i <= r.rtype().num_columns(); ++i) {
      const std::optional<CellValue> v = r.column(i);
      if (!v) {
        ++misses;
        continue;
      }
      switch (v->kind()) {
        case CellValue::Kind::kInt:
          ints += v->as_int();
          break;
        case CellValue::Kind::kIPair:
          ints += v->as_ipair().second - v->as_ipair().first;
          break;
        case CellValue::Kind::kBytes:
          bytes += v->as_bytes().size();
          break;
        case CellValue::Kind::kNull:
          ++nulls;
          break;
        default:
          break;
      }
    }
  }
  const std::size_t len = shared->len();
  const std::optional<RowView> last = shared->row(shared->num_parts() - 1, 0);
  const std::size_t after = g_allocations.load();

  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(misses, 10u);
  EXPECT_EQ(nulls, 4u);  // rows 0, 3, 6, 9
  EXPECT_EQ(bytes, 1u + 2 + 4 + 5 + 7 + 8);
  EXPECT_EQ(ints, 45 + 2 * 45);  // column a, then c's second minus first
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->column(0)->as_int(), 9);
}

}  // namespace
}  // namespace krul
