// Results, rows parts and iteration through the C interface.
#include "types/rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/fixtures.h"
#include "capi/objects.h"
#include "krul/krul.h"
#include "types/coding.h"

namespace krul::capi {
namespace {

using testing::row_type;
using Bytes = std::vector<std::uint8_t>;

// row_size 4: a single i32 column.
RowType int_type() { return row_type({{"a", "i32"}}); }

// Rows of a fixed size lie back to back without offsets, so {1, 2} becomes 8 bytes of row data and
// an empty list becomes a part with none.
RowsBuffer int_part(std::vector<std::int32_t> values) {
  RowsBuffer part = RowsBuffer::empty_for(int_type());
  for (std::int32_t v : values) coding::put<std::int32_t>(part.row_data, v);
  return part;
}

// Each inner list becomes one part, empty ones included, so part indexes in the tests match
// positions in the argument. The returned handle owns the object.
Owned<krul_rows> int_rows(std::vector<std::vector<std::int32_t>> parts) {
  std::vector<RowsBuffer> buffers;
  for (auto& p : parts) buffers.push_back(int_part(p));
  Result<Rows> rows = Rows::from_buffers(int_type(), std::move(buffers));
  EXPECT_TRUE(rows.has_value());
  return Owned<krul_rows>(make_rows(std::move(*rows)));
}

// Every row the iterator yields, as its first column.
std::vector<std::int64_t> first_column(const krul_rows* rows) {
  // The row is only a view that the next step overwrites, so its column is read out before the
  // iterator moves on.
  std::vector<std::int64_t> out;
  krul_row_iter it = krul_rows_iter(rows);
  krul_row row{};
  while (krul_row_iter_next(&it, &row)) out.push_back(krul_row_col_int(&row, 0));
  return out;
}

// A result holds either an error text or rows, and the accessor for the absent one gives NULL.
TEST(ResultTest, RowsOrErrorAndOneObjectForBoth) {
  Owned<krul_result> failed(make_error_result("Unknown table: t1"));
  EXPECT_FALSE(krul_result_ok(failed.get()));
  EXPECT_STREQ(krul_result_error(failed.get()), "Unknown table: t1");
  EXPECT_EQ(krul_result_rows(failed.get()), nullptr);

  Owned<krul_result> ok(make_result(Rows::new_empty(int_type())));
  EXPECT_TRUE(krul_result_ok(ok.get()));
  EXPECT_EQ(krul_result_error(ok.get()), nullptr);
  // The rows pointer is the result's own address, not a second object. Exactly one of the two
  // destroy functions may therefore be called on it, which is why the handle gives up ownership
  // with release() below.
  krul_rows* rows = krul_result_rows(ok.get());
  ASSERT_EQ(static_cast<void*>(rows), static_cast<void*>(ok.get()));
  EXPECT_EQ(krul_row_type_row_size(krul_rows_type(rows)), 4);
  // Released as rows, the result is gone too (the sanitizer build checks
  // that nothing leaks or is freed twice).
  krul_rows_destroy(krul_result_rows(ok.release()));

  EXPECT_FALSE(krul_result_ok(nullptr));
  EXPECT_EQ(krul_result_error(nullptr), nullptr);
  EXPECT_EQ(krul_result_rows(nullptr), nullptr);
  krul_result_destroy(nullptr);
  krul_rows_destroy(nullptr);
}

// Parts keep their own index even when empty: the three lists give three parts and three rows in
// total.
TEST(RowsPartsTest, FixedSizePartsAndBadIndexes) {
  Owned<krul_rows> rows = int_rows({{1, 2}, {}, {3}});
  EXPECT_EQ(krul_rows_len(rows.get()), 3u);
  ASSERT_EQ(krul_rows_num_parts(rows.get()), 3u);
  // Byte sizes of the parts at 4 bytes a row: two rows, none, one.
  const std::ptrdiff_t sizes[] = {8, 0, 4};
  for (std::uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(krul_rows_part_data_end(rows.get(), p) - krul_rows_part_data_beg(rows.get(), p),
              sizes[p])
        << p;
    // With a fixed row size a row is found by multiplication, so no offsets exist and both ends
    // are NULL, also for parts that hold rows.
    EXPECT_EQ(krul_rows_part_offsets_beg(rows.get(), p), nullptr) << p;
    EXPECT_EQ(krul_rows_part_offsets_end(rows.get(), p), nullptr) << p;
  }
  const std::uint8_t* first = krul_rows_part_data_beg(rows.get(), 0);
  // Row 1 of the part starts one row size, 4 bytes, after its beginning.
  EXPECT_EQ(coding::decode<std::int32_t>(first + 4), 2);

  for (const krul_rows* r :
       {static_cast<const krul_rows*>(rows.get()), static_cast<const krul_rows*>(nullptr)}) {
    // Index 3 is the first past the three parts; for NULL rows even index 0 is out of range.
    const std::uint32_t bad = r != nullptr ? 3 : 0;
    EXPECT_EQ(krul_rows_part_data_beg(r, bad), nullptr);
    EXPECT_EQ(krul_rows_part_data_end(r, bad), nullptr);
    EXPECT_EQ(krul_rows_part_offsets_beg(r, bad), nullptr);
    EXPECT_EQ(krul_rows_part_offsets_end(r, bad), nullptr);
  }
  EXPECT_EQ(krul_rows_len(nullptr), 0u);
  EXPECT_EQ(krul_rows_num_parts(nullptr), 0u);
  EXPECT_EQ(krul_rows_type(nullptr), nullptr);
}

// The rows are encoded by hand, which pins down the byte layout as well as the accessors.
TEST(RowsPartsTest, VariableLengthPartsCarryOffsets) {
  const RowType rt = row_type({{"id", "i32"}, {"note", "text"}});  // row_size 12
  RowsBuffer part = RowsBuffer::empty_for(rt);
  for (std::string_view note : {"", "hello"}) {
    // Taken before the row is appended, so the entry is the row's start: 0 for the first row, 12
    // for the second.
    part.row_offs->push_back(static_cast<std::uint32_t>(part.row_data.size()));
    // Kept as an index, since the resize may move the buffer; the pointers below are taken from it
    // afresh.
    const std::size_t at = part.row_data.size();
    part.row_data.resize(at + 12 + note.size());
    // The text column holds an offset and a length. The offset counts from the start of its row,
    // so it is 12 in both rows although the second row begins at byte 12 of the part.
    coding::encode<std::uint32_t>(part.row_data.data() + at + 4, 12);
    coding::encode<std::uint32_t>(part.row_data.data() + at + 8,
                                  static_cast<std::uint32_t>(note.size()));
    std::memcpy(part.row_data.data() + at + 12, note.data(), note.size());
  }
  std::vector<RowsBuffer> parts;
  parts.push_back(RowsBuffer::empty_for(rt));
  parts.push_back(std::move(part));
  Result<Rows> built = Rows::from_buffers(rt, std::move(parts));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  Owned<krul_rows> rows(make_rows(std::move(*built)));

  // The empty first part: begin equals end for both its bytes and offsets.
  EXPECT_EQ(krul_rows_part_data_beg(rows.get(), 0), krul_rows_part_data_end(rows.get(), 0));
  EXPECT_EQ(krul_rows_part_offsets_beg(rows.get(), 0), krul_rows_part_offsets_end(rows.get(), 0));
  const std::uint32_t* offs = krul_rows_part_offsets_beg(rows.get(), 1);
  ASSERT_EQ(krul_rows_part_offsets_end(rows.get(), 1) - offs, 2);
  EXPECT_EQ(offs[0], 0u);
  EXPECT_EQ(offs[1], 12u);
  // The empty note's row takes 12 bytes and the other 12 + 5 = 17, together 29.
  EXPECT_EQ(krul_rows_part_data_end(rows.get(), 1) - krul_rows_part_data_beg(rows.get(), 1), 29);

  krul_row_iter it = krul_rows_iter(rows.get());
  krul_row row{};
  ASSERT_TRUE(krul_row_iter_next(&it, &row));
  // A row ends where the next one starts, 12 - 0 = 12; the last ends with the part, 29 - 12 = 17.
  EXPECT_EQ(row.len, 12u);
  EXPECT_EQ(testing::text(krul_row_col_bslice(&row, 1)), "");
  ASSERT_TRUE(krul_row_iter_next(&it, &row));
  EXPECT_EQ(row.len, 17u);
  // The row points into the part's memory instead of copying it, so it is valid only while the
  // rows live.
  EXPECT_EQ(row.data, krul_rows_part_data_beg(rows.get(), 1) + 12);
  EXPECT_EQ(row.rtype, krul_rows_type(rows.get()));
  EXPECT_EQ(testing::text(krul_row_col_bslice(&row, 1)), "hello");
  EXPECT_FALSE(krul_row_iter_next(&it, &row));
}

// Empty parts at the front, in the middle and at the back must not end the iteration early or
// yield a row.
TEST(RowIterTest, SkipsEmptyPartsAndStaysAtTheEnd) {
  struct Case {
    std::vector<std::vector<std::int32_t>> parts;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {{{1, 2}, {}, {3}}, {1, 2, 3}},
      {{{}, {}, {4}, {}}, {4}},
      {{{}}, {}},
      {{{5}, {6, 7}}, {5, 6, 7}},
  };
  for (const Case& c : cases) {
    Owned<krul_rows> rows = int_rows(c.parts);
    EXPECT_EQ(first_column(rows.get()), c.expected);
  }

  Owned<krul_rows> rows = int_rows({{1, 2}, {}, {3}});
  krul_row_iter it = krul_rows_iter(rows.get());
  EXPECT_EQ(it.part, 0u);
  EXPECT_EQ(it.row, 0u);
  EXPECT_EQ(it.rows, rows.get());
  krul_row row{};
  while (krul_row_iter_next(&it, &row)) {
  }
  // Values that no real row here has, so a write by a call that returns false would show.
  const krul_row sentinel{reinterpret_cast<const std::uint8_t*>("x"), 99, nullptr};
  row = sentinel;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(krul_row_iter_next(&it, &row));
  EXPECT_EQ(row.len, 99u);  // nothing written at the end
  // The end is the position one past the last part, and the repeated calls above leave it there.
  EXPECT_EQ(it.part, 3u);

  // An iterator over nothing, a missing out argument, a position set past
  // the end by hand.
  krul_row_iter none = krul_rows_iter(nullptr);
  EXPECT_FALSE(krul_row_iter_next(&none, &row));
  krul_row_iter fresh = krul_rows_iter(rows.get());
  EXPECT_FALSE(krul_row_iter_next(&fresh, nullptr));
  EXPECT_FALSE(krul_row_iter_next(nullptr, &row));
  // Part 7 of 3: a position beyond the parts counts as the end.
  krul_row_iter far{7, 0, rows.get()};
  EXPECT_FALSE(krul_row_iter_next(&far, &row));
  krul_row_iter late{0, 5, rows.get()};  // past part 0's rows: moves on to part 2
  ASSERT_TRUE(krul_row_iter_next(&late, &row));
  EXPECT_EQ(krul_row_col_int(&row, 0), 3);
}

// Such rows still report one part, so a part count above zero does not mean there is a row to
// read.
TEST(RowsLenTest, RowTypeWithoutColumnsHoldsNoRows) {
  Owned<krul_rows> rows(make_rows(Rows::new_empty(RowType())));
  EXPECT_EQ(krul_rows_len(rows.get()), 0u);
  EXPECT_EQ(krul_rows_num_parts(rows.get()), 1u);
  krul_row_iter it = krul_rows_iter(rows.get());
  krul_row row{};
  EXPECT_FALSE(krul_row_iter_next(&it, &row));
}

}  // namespace
}  // namespace krul::capi
