// Reading columns of a row and the row type view.
#include <gtest/gtest.h>

#include <bit>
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

// One row of raw bytes: b@0 bool, u@1 u16, i@3 i16, g@5 f32, r@9 i16range,
// ur@13 u32range, d@21 f64range, n@37 i32 nullable, e@41 epoch, ts@45 ts;
// 53 bytes, bitmap byte 55, row_size 56.
RowType fixed_type() {
  // Every column has a fixed width, so the row can be written by hand at known offsets. The 53
  // bytes plus 2 bitmap bytes for ten columns make 55, padded to 56.
  return row_type({{"b", "bool"},
                   {"u", "u16"},
                   {"i", "i16"},
                   {"g", "f32"},
                   {"r", "i16range"},
                   {"ur", "u32range"},
                   {"d", "f64range"},
                   {"n", "i32?"},
                   {"e", "epoch"},
                   {"ts", "ts"}});
}

// The row is assembled byte by byte and not through krul_rows_append, so the reading side is
// checked independently of the builder.
Owned<krul_rows> fixed_rows() {
  const RowType rt = fixed_type();
  // The fatal ASSERT macros work only in functions returning void, so this helper uses EXPECT.
  EXPECT_EQ(rt.row_size(), 56);
  Bytes row(56, 0);
  std::uint8_t* p = row.data();
  // A bool byte other than 0 and 1, which must still read as exactly 1.
  p[0] = 2;
  // The same two bytes, 0xFF 0xFF, go into both 16-bit columns: they read as 65535 in the unsigned
  // one and as -1 in the signed one.
  p[1] = p[2] = 0xFF;
  p[3] = p[4] = 0xFF;
  coding::encode<float>(p + 5, 0.1f);
  coding::encode<std::int16_t>(p + 9, -3);
  coding::encode<std::int16_t>(p + 11, 300);
  // Above 2147483647, so reading it as a signed 32-bit number would give a negative value.
  coding::encode<std::uint32_t>(p + 13, 4000000000u);
  coding::encode<std::uint32_t>(p + 17, 1);
  coding::encode<double>(p + 21, -0.5);
  coding::encode<double>(p + 29, 2.5);
  coding::encode<std::int32_t>(p + 37, 99);  // but marked null below
  // The bitmap is filled from the row's last byte backwards: columns 0 to 7 are in byte 55, so
  // column 7 is its top bit. The 99 stored in that slot must not show up in any accessor.
  p[55] = 1 << 7;
  coding::encode<std::uint32_t>(p + 41, 1700000000u);
  coding::encode<double>(p + 45, 1.5);
  Result<Rows> rows = Rows::from_bytes(rt, row);
  EXPECT_TRUE(rows.has_value());
  return Owned<krul_rows>(make_rows(std::move(*rows)));
}

// The returned row refers to memory of the row set, so the caller has to keep rows alive while
// using it.
krul_row first_row(const krul_rows* rows) {
  krul_row_iter it = krul_rows_iter(rows);
  krul_row row{};
  EXPECT_TRUE(krul_row_iter_next(&it, &row));
  return row;
}

// An accessor asked for a column of another kind gives zero and does not convert:
// krul_row_col_int() on the u16 column returns 0, not 65535.
TEST(ColumnTest, KindsAndTypedAccessorsThatNeverConvert) {
  Owned<krul_rows> rows = fixed_rows();
  const krul_row row = first_row(rows.get());
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // a and b hold the raw bits of the two halves; kinds with a single value must leave b at 0.
  struct Case {
    krul_col_kind kind;
    std::uint64_t a;
    std::uint64_t b;
  };
  // One entry per column, in the order of fixed_type(), because the loop uses the index as the
  // column position.
  const Case cases[] = {
      {KRUL_COL_BOOL, 1, 0},
      {KRUL_COL_UINT, 65535, 0},
      {KRUL_COL_INT, std::bit_cast<std::uint64_t>(std::int64_t{-1}), 0},
      {KRUL_COL_FLOAT, bits(static_cast<double>(0.1f)), 0},
      {KRUL_COL_IPAIR, std::bit_cast<std::uint64_t>(std::int64_t{-3}), 300},
      {KRUL_COL_UPAIR, 4000000000u, 1},
      {KRUL_COL_FPAIR, bits(-0.5), bits(2.5)},
      {KRUL_COL_NULL, 0, 0},
      {KRUL_COL_UINT, 1700000000u, 0},
      {KRUL_COL_FLOAT, bits(1.5), 0},
  };
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const krul_col_value v = krul_row_col(&row, i);
    EXPECT_EQ(v.kind, c.kind) << i;
    EXPECT_EQ(v.a.u, c.a) << i;
    EXPECT_EQ(v.b.u, c.b) << i;
    EXPECT_EQ(krul_row_col_is_null(&row, i), c.kind == KRUL_COL_NULL) << i;

    // Each typed accessor gives the value for its own kind only.
    const bool is = c.kind == KRUL_COL_BOOL;
    EXPECT_EQ(krul_row_col_bool(&row, i), is && c.a != 0) << i;
    EXPECT_EQ(krul_row_col_int(&row, i),
              c.kind == KRUL_COL_INT ? std::bit_cast<std::int64_t>(c.a) : 0)
        << i;
    EXPECT_EQ(krul_row_col_uint(&row, i), c.kind == KRUL_COL_UINT ? c.a : 0) << i;
    // Compared as bits, since 0.0 == -0.0 would let a negative zero through.
    EXPECT_EQ(bits(krul_row_col_float(&row, i)), c.kind == KRUL_COL_FLOAT ? c.a : bits(0.0)) << i;
    const krul_ipair ip = krul_row_col_ipair(&row, i);
    EXPECT_EQ(ip.a, c.kind == KRUL_COL_IPAIR ? std::bit_cast<std::int64_t>(c.a) : 0) << i;
    EXPECT_EQ(ip.b, c.kind == KRUL_COL_IPAIR ? std::bit_cast<std::int64_t>(c.b) : 0) << i;
    const krul_upair up = krul_row_col_upair(&row, i);
    EXPECT_EQ(up.a, c.kind == KRUL_COL_UPAIR ? c.a : 0) << i;
    EXPECT_EQ(up.b, c.kind == KRUL_COL_UPAIR ? c.b : 0) << i;
    const krul_fpair fp = krul_row_col_fpair(&row, i);
    EXPECT_EQ(bits(fp.a), c.kind == KRUL_COL_FPAIR ? c.a : bits(0.0)) << i;
    EXPECT_EQ(bits(fp.b), c.kind == KRUL_COL_FPAIR ? c.b : bits(0.0)) << i;
    // The row has no text or blob column, so the slice is empty at each position.
    const krul_bslice bs = krul_row_col_bslice(&row, i);
    EXPECT_EQ(bs.data, nullptr) << i;
    EXPECT_EQ(bs.len, 0u) << i;
  }
}

// C callers get a neutral value for a position or row that can't be read. KRUL_COL_INVALID is what
// separates that from a real zero.
TEST(ColumnTest, BadPositionsAndRowsGiveNeutralValuesWithoutLogging) {
  Owned<krul_rows> rows = fixed_rows();
  const krul_row row = first_row(rows.get());
  // Each bad row is a copy of the good one with a single field spoiled, so a neutral result can
  // only come from that field.
  krul_row short_row = row;
  short_row.len = 55;  // shorter than the fixed part
  krul_row no_type = row;
  no_type.rtype = nullptr;
  krul_row no_data = row;
  no_data.data = nullptr;

  LogLines log;
  // 10 is the first position past the ten columns; the largest 32-bit value would expose a bounds
  // check that adds to the index and wraps around.
  const std::pair<const krul_row*, std::uint32_t> cases[] = {
      {&row, 10},      {&row, std::numeric_limits<std::uint32_t>::max()},
      {&short_row, 0}, {&no_type, 0},
      {&no_data, 0},   {nullptr, 0},
  };
  for (const auto& [r, col] : cases) {
    EXPECT_EQ(krul_row_col(r, col).kind, KRUL_COL_INVALID) << col;
    EXPECT_EQ(krul_row_col(r, col).a.u, 0u) << col;
    // A position that can't be read is not reported as null; only a set null bit counts.
    EXPECT_FALSE(krul_row_col_is_null(r, col));
    EXPECT_FALSE(krul_row_col_bool(r, col));
    EXPECT_EQ(krul_row_col_int(r, col), 0);
    EXPECT_EQ(krul_row_col_uint(r, col), 0u);
    EXPECT_EQ(krul_row_col_float(r, col), 0.0);
    EXPECT_EQ(krul_row_col_ipair(r, col).a, 0);
    EXPECT_EQ(krul_row_col_upair(r, col).b, 0u);
    EXPECT_EQ(krul_row_col_fpair(r, col).a, 0.0);
    EXPECT_EQ(krul_row_col_bslice(r, col).data, nullptr);
  }
  // One check after all cases covers every accessor call above. The row type accessors differ
  // here: they do log a bad column index.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(RowTypeTest, ColumnsWithCanonicalTypeNamesAndLayout) {
  // Declared with aliases; printed canonically. a@0 int32, s@4 varchar?,
  // r@12 i16range, p@16 point, f@32 bool, c@33 cfloat64, bitmap byte 55.
  const RowType rt = row_type({{"a", "int32"},
                               {"s", "varchar?"},
                               {"r", "i16range"},
                               {"p", "point"},
                               {"f", "bool"},
                               {"c", "cfloat64"}},
                              "t1");
  Owned<krul_rows> rows(make_rows(Rows::new_empty(rt)));
  // The view is borrowed from rows, which stays in scope to the end of the test.
  const krul_row_type* view = krul_rows_type(rows.get());
  // The last column ends at 33 + 16 = 49, which is the unaligned size. One bitmap byte for the
  // nullable column makes 50, and rounding up to a multiple of 4 gives 52.
  EXPECT_EQ(krul_row_type_row_size(view), 52);
  EXPECT_EQ(krul_row_type_unaligned_size(view), 49);
  EXPECT_EQ(krul_row_type_alignment(view), 4);
  ASSERT_EQ(krul_row_type_num_cols(view), 6u);

  // width is in bits and describes one element, size is in bytes and covers the whole slot: an
  // i16range has width 16 and size 4. Bool and text report width 0.
  struct Col {
    std::string name;
    std::string type;
    bool nullable;
    krul_col_kind kind;
    std::uint8_t width;
    std::uint8_t size;
    std::uint16_t offset;
  };
  // Each offset is the sum of the sizes before it, with no padding between columns, so the 16-byte
  // pair after the bool starts at 33. A change type has the same pair kind as a range.
  const Col expected[] = {
      {"a", "i32", false, KRUL_COL_INT, 32, 4, 0},
      {"s", "text", true, KRUL_COL_BYTES, 0, 8, 4},
      {"r", "i16range", false, KRUL_COL_IPAIR, 16, 4, 12},
      {"p", "point", false, KRUL_COL_FPAIR, 64, 16, 16},
      {"f", "bool", false, KRUL_COL_BOOL, 0, 1, 32},
      {"c", "f64change", false, KRUL_COL_FPAIR, 64, 16, 33},
  };
  for (std::uint32_t i = 0; i < std::size(expected); ++i) {
    const Col& c = expected[i];
    EXPECT_STREQ(krul_row_type_col_name(view, i), c.name.c_str());
    EXPECT_STREQ(krul_row_type_col_type_name(view, i), c.type.c_str());
    EXPECT_EQ(krul_row_type_col_nullable(view, i), c.nullable) << i;
    const krul_phys_type pt = krul_row_type_col_phys_type(view, i);
    EXPECT_EQ(pt.kind, c.kind) << i;
    EXPECT_EQ(pt.width, c.width) << i;
    EXPECT_EQ(krul_row_type_col_size(view, i), c.size) << i;
    EXPECT_EQ(krul_row_type_col_offset(view, i), c.offset) << i;
  }
}

// A bad index on a valid view is logged as an error; a null view gives the same neutral results in
// silence.
TEST(RowTypeTest, BadColumnPositionsLogAndNullViewsDoNot) {
  Owned<krul_rows> rows(make_rows(Rows::new_empty(row_type({{"a", "i32"}, {"b", "u8?"}}))));
  const krul_row_type* view = krul_rows_type(rows.get());
  LogLines log;
  // Every call uses a different index, from 2, the first past the two columns, up to the 32-bit
  // maximum. That way each logged line can be matched to the call that wrote it.
  EXPECT_EQ(krul_row_type_col_name(view, 2), nullptr);
  EXPECT_EQ(krul_row_type_col_type_name(view, 3), nullptr);
  EXPECT_FALSE(krul_row_type_col_nullable(view, 4));
  const krul_phys_type pt = krul_row_type_col_phys_type(view, 5);
  EXPECT_EQ(pt.kind, KRUL_COL_INVALID);
  EXPECT_EQ(pt.width, 0);
  EXPECT_EQ(krul_row_type_col_size(view, 6), 0);
  EXPECT_EQ(krul_row_type_col_offset(view, 4294967295u), 0);

  EXPECT_EQ(krul_row_type_row_size(nullptr), 0);
  EXPECT_EQ(krul_row_type_unaligned_size(nullptr), 0);
  EXPECT_EQ(krul_row_type_alignment(nullptr), 0);
  EXPECT_EQ(krul_row_type_num_cols(nullptr), 0u);
  EXPECT_EQ(krul_row_type_col_name(nullptr, 0), nullptr);
  EXPECT_EQ(krul_row_type_col_type_name(nullptr, 0), nullptr);
  EXPECT_FALSE(krul_row_type_col_nullable(nullptr, 0));
  EXPECT_EQ(krul_row_type_col_phys_type(nullptr, 0).kind, KRUL_COL_INVALID);
  EXPECT_EQ(krul_row_type_col_size(nullptr, 0), 0);
  EXPECT_EQ(krul_row_type_col_offset(nullptr, 0), 0);

  // Taken after both groups of calls, so the six lines also show that the ten calls on a null view
  // added none.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error halvorin_types::cffi: Invalid column index: 2",
                             "error halvorin_types::cffi: Invalid column index: 3",
                             "error halvorin_types::cffi: Invalid column index: 4",
                             "error halvorin_types::cffi: Invalid column index: 5",
                             "error halvorin_types::cffi: Invalid column index: 6",
                             "error halvorin_types::cffi: Invalid column index: 4294967295",
                         }));
  // In range, nothing is logged.
  LogLines quiet;
  // Index 1 is the last valid one, right at the edge of the range check.
  EXPECT_STREQ(krul_row_type_col_name(view, 1), "b");
  EXPECT_TRUE(krul_row_type_col_nullable(view, 1));
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace krul::capi
