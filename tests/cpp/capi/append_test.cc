// The C row builder: krul_rows_append.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capi/fixtures.h"
#include "capi/objects.h"
#include "krul/krul.h"
#include "types/coding.h"
#include "types/rows.h"

namespace krul::capi {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// Appends rows through the C interface and checks the exact bytes, part boundaries, statuses and
// log lines that result. Each test starts from an empty row set for a given row type, appends
// arrays of tagged values, then looks at the result both as raw part data and through the row
// iterator and column accessors. The expected sizes and offsets are worked out by hand from the
// row layout: fixed slots first, a null bitmap if a column is nullable, padding to a multiple of
// 4, then the variable-length bytes.
Owned<krul_rows> empty_rows(const RowType& rt, std::uint64_t max_part_size = Rows::kMaxPartSize) {
  return Owned<krul_rows>(make_rows(Rows::new_empty(rt, max_part_size)));
}

// All bytes of all parts, in order.
Bytes all_bytes(const krul_rows* rows) {
  Bytes out;
  for (std::uint32_t p = 0; p < krul_rows_num_parts(rows); ++p) {
    out.insert(out.end(), krul_rows_part_data_beg(rows, p), krul_rows_part_data_end(rows, p));
  }
  return out;
}

// The returned rows hold pointers to row data and row type, not copies, so they are usable only
// while the row set lives.
std::vector<krul_row> all_rows(const krul_rows* rows) {
  std::vector<krul_row> out;
  krul_row_iter it = krul_rows_iter(rows);
  for (krul_row row{}; krul_row_iter_next(&it, &row);) out.push_back(row);
  return out;
}

// An append is all or nothing: a value refused in the last column must not leave the earlier ones
// behind.
TEST(AppendTest, RejectedRowsChangeNothingAndSayWhy) {
  // row_size 16: a@0 i32, b@4 text, c@12 u8 nullable, bitmap in byte 15.
  const RowType rt = row_type({{"a", "i32"}, {"b", "text"}, {"c", "u8?"}});
  Owned<krul_rows> rows = empty_rows(rt);
  // One good row goes in first, so that a partial write or a lost row would show against a
  // non-empty state. The temporary vector lives until the end of the full expression, which covers
  // the call.
  ASSERT_EQ(krul_rows_append(rows.get(), std::vector{int_v(1), bytes_v("x"), uint_v(2)}.data(), 3),
            KRUL_STATUS_OK);
  const Bytes before = all_bytes(rows.get());
  const char* text = "abc";
  // A null pointer with a length of 3 is refused.
  const krul_col_value no_data{KRUL_COL_BYTES, {.p = nullptr}, {.u = 3}};
  // The length alone fits in 32 bits, but with the fixed part it does not: 4294967280 + 16 =
  // 4294967296, one more than the limit. Only three bytes exist behind the pointer, so the length
  // has to be refused before any data is copied.
  const krul_col_value too_long{
      KRUL_COL_BYTES, {.p = reinterpret_cast<const std::uint8_t*>(text)}, {.u = 0xFFFFFFF0u}};
  // A kind with no name of its own appears in the log as its number.
  const krul_col_value unknown_kind{42, {.u = 0}, {.u = 0}};

  struct Case {
    std::vector<krul_col_value> values;
    krul_status status;
    std::vector<std::string> log;
  };
  // A signed value is not accepted for an unsigned column or the reverse, even when the number
  // would fit. The messages name the column type without its nullable mark: c is declared u8? and
  // logged as u8.
  const Case cases[] = {
      {{int_v(1), bytes_v("x")},
       KRUL_STATUS_INVALID_NUM_COLUMNS,
       {"error krul_core::cffi: Invalid number of columns (expected 3, got 2)"}},
      {{int_v(1), bytes_v("x"), uint_v(2), uint_v(3)},
       KRUL_STATUS_INVALID_NUM_COLUMNS,
       {"error krul_core::cffi: Invalid number of columns (expected 3, got 4)"}},
      {{float_v(1.5), bytes_v("x"), uint_v(2)},
       KRUL_STATUS_INVALID_COLUMN_TYPE,
       {"error krul_core::cffi: Invalid type Float for column (a: i32)"}},
      {{uint_v(1), bytes_v("x"), uint_v(2)},
       KRUL_STATUS_INVALID_COLUMN_TYPE,
       {"error krul_core::cffi: Invalid type Uint for column (a: i32)"}},
      {{null_v(), bytes_v("x"), uint_v(2)},
       KRUL_STATUS_INVALID_COLUMN_TYPE,
       {"error krul_core::cffi: Invalid type Null for column (a: i32)"}},
      {{int_v(1), bytes_v("x"), int_v(2)},
       KRUL_STATUS_INVALID_COLUMN_TYPE,
       {"error krul_core::cffi: Invalid type Int for column (c: u8)"}},
      {{int_v(1), unknown_kind, uint_v(2)},
       KRUL_STATUS_INVALID_COLUMN_TYPE,
       {"error krul_core::cffi: Invalid type 42 for column (b: text)"}},
      // A bad value after a bad one: the first is reported.
      {{int_v(1), no_data, float_v(0)},
       KRUL_STATUS_INVALID_ARGUMENT,
       {"error krul_core::cffi: Invalid bytes for column (b: text): no data for length 3"}},
      {{int_v(1), too_long, uint_v(2)},
       KRUL_STATUS_INVALID_ARGUMENT,
       {"error krul_core::cffi: Row too long: more than 4294967295 bytes"}},
  };
  for (const Case& c : cases) {
    // The collector is made anew for each case, so the comparison covers just the lines of this
    // one append.
    LogLines log;
    EXPECT_EQ(
        krul_rows_append(rows.get(), c.values.data(), static_cast<std::uint32_t>(c.values.size())),
        c.status);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(all_bytes(rows.get()), before);
    EXPECT_EQ(krul_rows_len(rows.get()), 1u);
  }
  // Null pointers for the values (with a count above zero) or for the row set give a status and
  // leave the existing row alone.
  EXPECT_EQ(krul_rows_append(rows.get(), nullptr, 3), KRUL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(krul_rows_append(nullptr, std::vector{int_v(1)}.data(), 1),
            KRUL_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(all_bytes(rows.get()), before);
}

// A text slot takes 8 bytes: a 32-bit offset and a 32-bit length, both little-endian. Here they
// are 12 and 3, since the characters start right after the 12 fixed bytes. Without a nullable
// column there is no bitmap.
TEST(AppendTest, VariableLengthValuesFollowTheFixedPart) {
  // row_size 12: n@0 i32, s@4 text.
  Owned<krul_rows> rows = empty_rows(row_type({{"n", "i32"}, {"s", "text"}}));
  const std::vector values{int_v(7), bytes_v("abc")};
  ASSERT_EQ(krul_rows_append(rows.get(), values.data(), 2), KRUL_STATUS_OK);

  const Bytes expected{7, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(all_bytes(rows.get()), expected);
  const std::uint32_t* offs = krul_rows_part_offsets_beg(rows.get(), 0);
  // The offsets array has one entry per row, with no closing entry for the end of the data.
  ASSERT_EQ(krul_rows_part_offsets_end(rows.get(), 0) - offs, 1);
  EXPECT_EQ(offs[0], 0u);

  std::vector<krul_row> read = all_rows(rows.get());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].len, 15u);
  const krul_col_value n = krul_row_col(&read[0], 0);
  EXPECT_EQ(n.kind, KRUL_COL_INT);
  EXPECT_EQ(n.a.i, 7);
  const krul_col_value s = krul_row_col(&read[0], 1);
  EXPECT_EQ(s.kind, KRUL_COL_BYTES);
  // The value points into the part's own memory and is not a copy.
  EXPECT_EQ(s.a.p, krul_rows_part_data_beg(rows.get(), 0) + 12);
  EXPECT_EQ(s.b.u, 3u);
}

// Numbers too large for their column are cut to its width and not refused, so several inputs here
// are chosen to overflow.
TEST(AppendTest, EveryKindWrittenAndReadBack) {
  // Offsets: f@0 bool, i@1 i8, u@2 u16, x@4 u64, g@12 f32, d@16 f64, r@24 i16range,
  // c@28 u8change, fr@30 f32range, p@38 point, t@54 text, bl@62 blob, nl@70 blob?,
  // e@78 epoch, ts@82 ts; 90 bytes + 2 bitmap bytes, row_size 92.
  const RowType rt = row_type({{"f", "bool"},
                               {"i", "i8"},
                               {"u", "u16"},
                               {"x", "u64"},
                               {"g", "f32"},
                               {"d", "f64"},
                               {"r", "i16range"},
                               {"c", "u8change"},
                               {"fr", "f32range"},
                               {"p", "point"},
                               {"t", "text"},
                               {"bl", "blob"},
                               {"nl", "blob?"},
                               {"e", "epoch"},
                               {"ts", "ts"}});
  ASSERT_EQ(rt.row_size(), 92);
  Owned<krul_rows> rows = empty_rows(rt);
  // What changes on the way in: bool 5 becomes 1, 0x12345 keeps its low 16 bits as 0x2345, 256 + 9
  // becomes 9 in a u8, and 1e300 becomes infinity as an f32. 0.1 is rounded to the nearest float.
  const std::vector values{bool_v(5),
                           int_v(300),
                           uint_v(0x12345),
                           uint_v(0xFFFFFFFFFFFFFFFFu),
                           float_v(0.1),
                           float_v(-2.5),
                           ipair_v(-70000, 7),
                           upair_v(256 + 9, 255),
                           fpair_v(1.5, 1e300),
                           fpair_v(-1.25, 2.75),
                           bytes_v("héllo"),
                           bytes_v(""),
                           null_v(),
                           uint_v(1700000000),
                           float_v(1.7e9)};
  ASSERT_EQ(krul_rows_append(rows.get(), values.data(), static_cast<std::uint32_t>(values.size())),
            KRUL_STATUS_OK);
  std::vector<krul_row> read = all_rows(rows.get());
  ASSERT_EQ(read.size(), 1u);
  const krul_row* row = &read[0];
  // The text is 6 bytes long because é takes two in UTF-8; the empty and null blobs add nothing.
  EXPECT_EQ(row->len, 92u + 6u);

  // a and b are the raw 64 bits of the value's two halves, so one table can hold signed, unsigned
  // and floating-point kinds.
  struct Expect {
    krul_col_kind kind;
    std::uint64_t a;
    std::uint64_t b;
  };
  // Comparing bit patterns makes the floating-point checks exact; the float case is widened to
  // double by the parameter.
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const Expect expected[] = {
      {KRUL_COL_BOOL, 1, 0},
      {KRUL_COL_INT, 44, 0},  // the low byte of 300
      {KRUL_COL_UINT, 0x2345, 0},
      {KRUL_COL_UINT, 0xFFFFFFFFFFFFFFFFu, 0},
      {KRUL_COL_FLOAT, bits(static_cast<float>(0.1)), 0},
      {KRUL_COL_FLOAT, bits(-2.5), 0},
      {KRUL_COL_IPAIR, std::bit_cast<std::uint64_t>(std::int64_t{-4464}), 7},  // -70000 in 16 bits
      {KRUL_COL_UPAIR, 9, 255},
      {KRUL_COL_FPAIR, bits(1.5), bits(std::numeric_limits<float>::infinity())},
      {KRUL_COL_FPAIR, bits(-1.25), bits(2.75)},
      {KRUL_COL_BYTES, 0, 6},
      {KRUL_COL_BYTES, 0, 0},
      {KRUL_COL_NULL, 0, 0},
      {KRUL_COL_UINT, 1700000000, 0},
      {KRUL_COL_FLOAT, bits(1.7e9), 0},
  };
  for (std::uint32_t i = 0; i < std::size(expected); ++i) {
    const krul_col_value v = krul_row_col(row, i);
    EXPECT_EQ(v.kind, expected[i].kind) << i;
    // For bytes, a holds an address that the table can't know, so only the length is compared
    // here.
    if (v.kind == KRUL_COL_BYTES) {
      EXPECT_EQ(v.b.u, expected[i].b) << i;
      continue;
    }
    EXPECT_EQ(v.a.u, expected[i].a) << i;
    EXPECT_EQ(v.b.u, expected[i].b) << i;
  }
  EXPECT_EQ(text(krul_row_col_bslice(row, 10)), "héllo");
  // Both variable-length values sit right after the fixed part, back to
  // back, and the null one points at the end with length 0.
  const std::uint8_t* data = row->data;
  EXPECT_EQ(coding::decode<std::uint32_t>(data + 54), 92u);
  EXPECT_EQ(coding::decode<std::uint32_t>(data + 62), 98u);
  EXPECT_EQ(coding::decode<std::uint32_t>(data + 66), 0u);
  EXPECT_EQ(coding::decode<std::uint32_t>(data + 70), 98u);
  EXPECT_EQ(coding::decode<std::uint32_t>(data + 74), 0u);
  EXPECT_EQ(data[90], 0x10);  // the null bit of column 12: bit 4 of byte 90
  EXPECT_TRUE(krul_row_col_is_null(row, 12));
  // The empty blob in column 11 and the null one in column 12 have the same slot contents, offset
  // 98 and length 0. Only the bitmap tells them apart.
  EXPECT_FALSE(krul_row_col_is_null(row, 11));
}

// A part is closed when the next row would take it past the limit: 20 + 16 = 36 fits in 40, but 36
// + 17 = 53 does not. The limit never splits or refuses a row, so the 46-byte row gets a part to
// itself.
TEST(AppendTest, RowsStartNewPartsAndStayValid) {
  // row_size 16: a i32, s text?; parts of at most 40 bytes.
  const RowType rt = row_type({{"a", "i32"}, {"s", "text?"}});
  Owned<krul_rows> rows = empty_rows(rt, 40);
  // The appended values carry only a pointer to these characters, so the string must outlive the
  // appends below.
  const std::string long_note(30, 'z');
  const std::vector<std::vector<krul_col_value>> appended = {
      {int_v(1), bytes_v("four")},     // 20 bytes, part 0
      {int_v(2), null_v()},            // 16 bytes, part 0 (36)
      {int_v(3), bytes_v("x")},        // 17 bytes, part 1
      {int_v(4), bytes_v(long_note)},  // 46 bytes: part 2, alone
  };
  for (const auto& values : appended) {
    ASSERT_EQ(krul_rows_append(rows.get(), values.data(), 2), KRUL_STATUS_OK);
  }
  ASSERT_EQ(krul_rows_num_parts(rows.get()), 3u);
  EXPECT_EQ(krul_rows_len(rows.get()), 4u);
  std::vector<std::string> notes;
  std::vector<std::int64_t> ids;
  for (const krul_row& row : all_rows(rows.get())) {
    ids.push_back(krul_row_col_int(&row, 0));
    // Null is tested before the text is read, so that a null note can't pass for an empty one.
    notes.push_back(krul_row_col_is_null(&row, 1) ? "<null>" : text(krul_row_col_bslice(&row, 1)));
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(notes, (std::vector<std::string>{"four", "<null>", "x", long_note}));
  const std::ptrdiff_t sizes[] = {36, 17, 46};
  for (std::uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(krul_rows_part_data_end(rows.get(), p) - krul_rows_part_data_beg(rows.get(), p),
              sizes[p]);
  }

  // What the builder wrote passes the checks rows from a node go through.
  std::vector<RowsBuffer> parts;
  for (std::uint32_t p = 0; p < 3; ++p) {
    // Writing through row_offs below relies on empty_for() having set it, which goes with rt
    // having a text column.
    RowsBuffer part = RowsBuffer::empty_for(rt);
    part.row_data.assign(krul_rows_part_data_beg(rows.get(), p),
                         krul_rows_part_data_end(rows.get(), p));
    part.row_offs->assign(krul_rows_part_offsets_beg(rows.get(), p),
                          krul_rows_part_offsets_end(rows.get(), p));
    parts.push_back(std::move(part));
  }
  Result<Rows> checked = Rows::from_buffers(rt, std::move(parts));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds rows.
  EXPECT_TRUE(checked.has_value()) << checked.error().display();
}

TEST(AppendTest, FixedSizeRowsAndRowTypesWithoutColumns) {
  // 2 + 16 = 18 bytes, padded to 20; neither column is nullable, so there is no bitmap.
  Owned<krul_rows> rows = empty_rows(row_type({{"a", "i16"}, {"b", "f64range"}}));  // row_size 20
  ASSERT_EQ(krul_rows_append(rows.get(), std::vector{int_v(-2), fpair_v(0.5, 1.0)}.data(), 2),
            KRUL_STATUS_OK);
  // Rows of one fixed size need no offsets, and the accessor returns null in place of an array.
  EXPECT_EQ(krul_rows_part_offsets_beg(rows.get(), 0), nullptr);
  EXPECT_EQ(all_bytes(rows.get()).size(), 20u);
  const std::vector<krul_row> read = all_rows(rows.get());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(krul_row_col_int(&read[0], 0), -2);
  const krul_fpair b = krul_row_col_fpair(&read[0], 1);
  EXPECT_EQ(b.a, 0.5);
  EXPECT_EQ(b.b, 1.0);

  Owned<krul_rows> empty = empty_rows(RowType());
  LogLines log;
  // A null values pointer with a count of 0 is not what gets refused here: the row type without
  // columns is, and the log says so.
  EXPECT_EQ(krul_rows_append(empty.get(), nullptr, 0), KRUL_STATUS_INVALID_ROW_TYPE);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"error krul_core::cffi: Invalid row type @4(): unexpected size"}));
  EXPECT_EQ(krul_rows_len(empty.get()), 0u);
}

}  // namespace
}  // namespace krul::capi
