/*
 * Checks read_typed_column, which reads a run of rows of one column into a span of a C++ type,
 * against the cell-by-cell read of the same slots. row_type builds a row type from short type
 * names, the tests fill rows of it with pseudo-random bytes or appended values, and
 * expect_reads_like_cells reads them both ways and compares. The table kEveryKind pairs a type
 * name with the instantiation that reads it, so the table index is also the column index. The last
 * test covers refused calls, whose error texts must match and whose output spans must keep their
 * old contents.
 */
#include "types/typed_column.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace krul {
namespace {

// Names the columns c0, c1 and so on, which the expected error texts further down rely on. A
// trailing question mark makes a column nullable and is cut off before parsing, so "i32?" becomes
// a nullable i32. A name that does not parse fails the test but still adds a default column, so
// the later columns keep their index.
RowType row_type(const std::vector<std::string>& types) {
  std::vector<ColumnDef> defs;
  for (std::string t : types) {
    const bool nullable = t.ends_with('?');
    if (nullable) t.pop_back();
    Result<LogicalType> lt = parse_type(t);
    EXPECT_TRUE(lt.has_value()) << t;
    defs.push_back({"c" + std::to_string(defs.size()), lt.value_or(LogicalType{}), nullable});
  }
  Result<RowType> rt = RowType::make("record", defs);
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return rt.value_or(RowType{});
}

// A typed value as the cell value RowView::column gives for the same slot.
template <class T>
CellValue as_cell(const T& v) {
  // The order of the branches matters: bool also counts as unsigned and floating-point types also
  // count as signed, so both are picked out before the integer tests. T::value_type is named only
  // after every scalar case is ruled out, because a scalar has no such member and would not
  // compile there.
  if constexpr (std::is_same_v<T, bool>) {
    return CellValue::boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return CellValue::float_(v);
  } else if constexpr (std::is_signed_v<T>) {
    return CellValue::int_(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    return CellValue::uint(v);
  } else if constexpr (std::is_floating_point_v<typename T::value_type>) {
    return CellValue::fpair(v[0], v[1]);
  } else if constexpr (std::is_signed_v<typename T::value_type>) {
    return CellValue::ipair(v[0], v[1]);
  } else {
    return CellValue::upair(v[0], v[1]);
  }
}

// Reads column `col` of the last part as T over the whole part and over a
// run inside it, and compares every value with the cell-by-cell read; returns
// the number of nulls seen.
template <class T>
std::size_t expect_reads_like_cells(const Rows& rows, std::size_t col) {
  // The part must hold at least two rows, as n - 2 is unsigned and would wrap. With 5 rows the
  // runs are rows 0 to 4 and rows 1 to 3, so the second one starts and ends away from the part's
  // edges.
  const std::size_t p = rows.num_parts() - 1;
  const std::size_t n = rows.buffers()[p].num_rows();
  const bool nullable = rows.rtype().column(col).nullable;
  std::size_t nulls = 0;
  for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, n}, {1, n - 2}}) {
    SCOPED_TRACE(::testing::Message() << "column " << col << " from " << first);
    std::unique_ptr<T[]> got(new T[count]);  // not a vector: no std::vector<bool>
    // Prefilled with 7, which is neither of the expected flags, so an entry the read leaves alone
    // fails the comparison with 1. For a column that is not nullable the span is empty, which
    // stands for no validity output.
    std::vector<std::uint8_t> valid(nullable ? count : 0, 7);
    Result<void> ok =
        read_typed_column(rows, p, col, first, std::span(got.get(), count), std::span(valid));
    EXPECT_TRUE(ok.has_value()) << ok.error().display();
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<CellValue> cell = rows.row(p, first + i)->column(col);
      if (!cell) {
        ADD_FAILURE() << "row " << first + i << " does not read";
        continue;
      }
      if (nullable && valid[i] == 0) {
        EXPECT_TRUE(cell->is_null()) << to_string(*cell);
        EXPECT_EQ(got[i], T{});
        // A null inside the inner run is counted twice, once for each run, and callers must expect
        // that.
        ++nulls;
      } else {
        if (nullable) {
          EXPECT_EQ(valid[i], 1);
        }
        EXPECT_EQ(to_string(as_cell(got[i])), to_string(*cell));  // a NaN equals itself
      }
    }
  }
  return nulls;
}

using Check = std::size_t (*)(const Rows&, std::size_t);

// Every physical kind and width, nullable and not; the one-byte column first
// puts every later slot at an odd offset.
const std::vector<std::pair<std::string, Check>> kEveryKind = {
    {"i8", expect_reads_like_cells<std::int8_t>},
    {"bool?", expect_reads_like_cells<bool>},
    {"i16", expect_reads_like_cells<std::int16_t>},
    {"i32?", expect_reads_like_cells<std::int32_t>},
    {"i64", expect_reads_like_cells<std::int64_t>},
    {"u8?", expect_reads_like_cells<std::uint8_t>},
    {"u16", expect_reads_like_cells<std::uint16_t>},
    {"epoch", expect_reads_like_cells<std::uint32_t>},
    {"u64?", expect_reads_like_cells<std::uint64_t>},
    {"f32", expect_reads_like_cells<float>},
    {"ts?", expect_reads_like_cells<double>},
    {"i8range", expect_reads_like_cells<std::array<std::int8_t, 2>>},
    {"i16change?", expect_reads_like_cells<std::array<std::int16_t, 2>>},
    {"i32range", expect_reads_like_cells<std::array<std::int32_t, 2>>},
    {"i64range?", expect_reads_like_cells<std::array<std::int64_t, 2>>},
    {"u8change", expect_reads_like_cells<std::array<std::uint8_t, 2>>},
    {"u16change?", expect_reads_like_cells<std::array<std::uint16_t, 2>>},
    {"epochrange", expect_reads_like_cells<std::array<std::uint32_t, 2>>},
    {"u64change?", expect_reads_like_cells<std::array<std::uint64_t, 2>>},
    {"f32range", expect_reads_like_cells<std::array<float, 2>>},
    {"f64range?", expect_reads_like_cells<std::array<double, 2>>},
    {"bool", expect_reads_like_cells<bool>},  // any non-zero byte is true
};

// Fills whole rows with arbitrary bytes instead of appending values, so each column gets bit
// patterns that ordinary values would seldom produce. Both reads see the same bytes, so no
// expected values have to be written down.
TEST(TypedColumnTest, EveryKindReadsAsItsCellValueFromUnalignedSlots) {
  std::vector<std::string> types;
  for (const auto& [t, _] : kEveryKind) types.push_back(t);
  const RowType rt = row_type(types);
  RowsBuffer part = RowsBuffer::fixed(rt.row_size(), 41 * rt.row_size());
  std::uint32_t x = 11;
  for (std::uint8_t& b : part.row_data) {
    // A linear congruential generator with a fixed seed, so every run of the test sees the same
    // bytes. The top byte is taken because the low bits of such a generator repeat after a short
    // period.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::vector<RowsBuffer> parts;
  // The empty part in front makes the filled one part 1, so a read that ignored its part index
  // would find no rows.
  parts.push_back(RowsBuffer::empty_for(rt));
  parts.push_back(std::move(part));
  Result<Rows> rows = Rows::from_buffers(rt, std::move(parts));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  std::size_t nulls = 0;
  for (std::size_t col = 0; col < kEveryKind.size(); ++col) {
    nulls += kEveryKind[col].second(*rows, col);
  }
  EXPECT_GT(nulls, 0u);  // the random bitmaps did set null bits
}

// Fixed-size columns of a variable-length row type are found through the
// rows' start offsets.
TEST(TypedColumnTest, FixedColumnsOfVariableLengthRowsRead) {
  // The text column gives the rows different lengths: the notes have 0, 6 and 1 bytes in turn. A
  // read that stepped by one constant row size would therefore miss the columns from the second
  // row on.
  const RowType rt = row_type({"i8", "text?", "point?", "u32"});
  Rows rows = Rows::new_empty(rt);
  const std::string notes[] = {"", "a note", "x"};
  for (std::int64_t i = 0; i < 5; ++i) {
    const std::string& note = notes[i % 3];
    // Points are null in the odd rows and (i / 2, -1) in the even ones. The last column starts at
    // 4000000000, above the largest signed 32-bit value, so reading it as signed would show.
    const std::vector<CellValue> values = {
        CellValue::int_(-i),
        CellValue::bytes({reinterpret_cast<const std::uint8_t*>(note.data()), note.size()}),
        i % 2 == 0 ? CellValue::fpair(0.5 * static_cast<double>(i), -1.0) : CellValue::null(),
        CellValue::uint(4000000000u + static_cast<std::uint64_t>(i))};
    ASSERT_TRUE(rows.append_row(values).has_value());
  }
  using Point = std::array<double, 2>;
  EXPECT_EQ(expect_reads_like_cells<std::int8_t>(rows, 0), 0u);
  EXPECT_EQ(expect_reads_like_cells<Point>(rows, 2), 4u);  // rows 1 and 3, in both runs
  EXPECT_EQ(expect_reads_like_cells<std::uint32_t>(rows, 3), 0u);
  Point point[2];
  std::uint8_t valid[2];
  // Rows 3 and 4, ending exactly at the end of the part: row 3 is null and row 4 holds 0.5 * 4 =
  // 2.0.
  ASSERT_TRUE(read_typed_column(rows, 0, 2, 3, std::span(point), std::span(valid)).has_value());
  EXPECT_EQ(valid[0], 0);
  EXPECT_EQ(valid[1], 1);
  EXPECT_EQ(point[1], (Point{2.0, -1.0}));
}

TEST(TypedColumnTest, RefusedReadsNameTheFaultAndWriteNothing) {
  const RowType rt = row_type({"i32", "f64?", "bool", "text"});
  Rows rows = Rows::new_empty(rt);
  const std::string note = "n";
  // The nullable column gets a value in every row, so the refusal for a missing validity output
  // must come from the column's type and not from a null that was found.
  for (int i = 0; i < 3; ++i) {
    const std::vector<CellValue> values = {
        CellValue::int_(i), CellValue::float_(1.5), CellValue::boolean(true),
        CellValue::bytes({reinterpret_cast<const std::uint8_t*>(note.data()), note.size()})};
    ASSERT_TRUE(rows.append_row(values).has_value());
  }
  // Marker values that no stored row holds, so a refused read that wrote anything to a checked
  // element would show.
  std::int32_t i32[2] = {-7, -7};
  std::uint32_t u32[2] = {7, 7};
  std::int64_t i64[2] = {-7, -7};
  double f64[2] = {-7, -7};
  std::uint8_t u8[2] = {7, 7};
  std::uint8_t valid[2] = {9, 9};
  std::uint8_t valid3[3] = {9, 9, 9};
  // An empty run is refused when it starts past the end, at row 4 of 3, though starting at row 3
  // is allowed. A bool column is not readable as u8 although both take one byte, and i32 is not
  // widened to i64. A validity output of the wrong length is refused even for a column that does
  // not need one.
  const std::pair<Result<void>, std::string> cases[] = {
      {read_typed_column(rows, 1, 0, 0, std::span(i32)), "no part 1 in rows of 1 parts"},
      {read_typed_column(rows, 0, 4, 0, std::span(i32)), "no column 4 in rows of 4 columns"},
      {read_typed_column(rows, 0, 0, 2, std::span(i32)),
       "rows 2 to 4 are past the 3 rows of part 0"},
      {read_typed_column(rows, 0, 0, 4, std::span(i32).first(0)),
       "rows 4 to 4 are past the 3 rows of part 0"},
      {read_typed_column(rows, 0, 0, 0, std::span(u32)), "column 0 (c0 i32) cannot be read as u32"},
      {read_typed_column(rows, 0, 0, 0, std::span(i64)), "column 0 (c0 i32) cannot be read as i64"},
      {read_typed_column(rows, 0, 2, 0, std::span(u8)), "column 2 (c2 bool) cannot be read as u8"},
      {read_typed_column(rows, 0, 3, 0, std::span(i64)),
       "column 3 (c3 text) cannot be read as i64"},
      {read_typed_column(rows, 0, 1, 0, std::span(f64)),
       "column 1 (c1 f64) is nullable: a validity output is required"},
      {read_typed_column(rows, 0, 1, 0, std::span(f64), std::span(valid3)),
       "validity output of 3 entries for 2 values"},
      {read_typed_column(rows, 0, 0, 0, std::span(i32), std::span(valid).first(1)),
       "validity output of 1 entries for 2 values"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_TRUE(result.error().outermost().is(GenericError::kInvalidInput));
    EXPECT_EQ(result.error().display(), text);
  }
  // All the refused calls ran while the array was initialized, so these checks cover every one of
  // them.
  EXPECT_EQ(i32[0], -7);
  EXPECT_EQ(u32[1], 7u);
  EXPECT_EQ(i64[0], -7);
  EXPECT_EQ(f64[1], -7);
  EXPECT_EQ(u8[0], 7);
  EXPECT_EQ(valid3[0], 9);
  EXPECT_EQ(valid[0], 9);

  // A run of no rows reads, also at the end of the part; a validity output
  // of a column that is not nullable is all ones.
  EXPECT_TRUE(read_typed_column(rows, 0, 1, 3, std::span(f64).first(0)).has_value());
  // Row i holds the value i in column 0, so two rows from row 1 give 1 and 2. The flags held 9
  // until here and must be overwritten.
  ASSERT_TRUE(read_typed_column(rows, 0, 0, 1, std::span(i32), std::span(valid)).has_value());
  EXPECT_EQ(i32[0], 1);
  EXPECT_EQ(i32[1], 2);
  EXPECT_EQ(valid[0], 1);
  EXPECT_EQ(valid[1], 1);
}

}  // namespace
}  // namespace krul
