/*
 * Checks how logical column types turn into storage layouts and how those layouts add up to a row.
 * Type strings pass through parse_type, physical() gives each a kind, a bit width and a slot size,
 * and RowType::make packs the slots without gaps, puts a null bitmap at the end and rounds up to a
 * multiple of 4. Faults come back as Result errors, so the tests compare their text and root
 * cause.
 */
#include "types/row_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krul {
namespace {

using Kind = PhysicalType::Kind;

// ASSERT macros need a void function, so a parse failure is only recorded and a default
// LogicalType lets the test go on.
LogicalType parsed(const std::string& s) {
  Result<LogicalType> t = parse_type(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(LogicalType{});
}

// Columns given as "name type" or "name type?".
RowType make_row_type(std::vector<std::pair<std::string, std::string>> cols) {
  std::vector<ColumnDef> defs;
  for (auto& [name, type] : cols) {
    // The question mark is cut from the local copy of the type, so parse_type sees "u16" for
    // "u16?" and nullability travels in the ColumnDef.
    const bool nullable = type.ends_with('?');
    if (nullable) type.pop_back();
    defs.push_back({name, parsed(type), nullable});
  }
  Result<RowType> rt = RowType::make("record", defs);
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return rt.value_or(RowType{});
}

// The width counts the bits of one element, the size the bytes of the slot. A pair holds two
// elements, so u32range takes 2 * 32 / 8 = 8 bytes. Variable-length types take 8 bytes in the row
// whatever their content.
TEST(PhysicalTypeTest, LayoutOfEveryKindOfLogicalType) {
  struct Case {
    std::string type;
    PhysicalType physical;
    std::uint16_t size;
  };
  const Case cases[] = {
      {"bool", {Kind::kBool, 0}, 1},       {"i8", {Kind::kInt, 8}, 1},
      {"i64", {Kind::kInt, 64}, 8},        {"u16", {Kind::kUint, 16}, 2},
      {"f32", {Kind::kFloat, 32}, 4},      {"f64", {Kind::kFloat, 64}, 8},
      {"epoch", {Kind::kUint, 32}, 4},     {"ts", {Kind::kFloat, 64}, 8},
      {"tp", {Kind::kFloat, 64}, 8},       {"i8change", {Kind::kIPair, 8}, 2},
      {"u32range", {Kind::kUPair, 32}, 8}, {"f64change", {Kind::kFPair, 64}, 16},
      {"tsrange", {Kind::kFPair, 64}, 16}, {"epochrange", {Kind::kUPair, 32}, 8},
      {"point", {Kind::kFPair, 64}, 16},   {"gpoint", {Kind::kFPair, 64}, 16},
      {"line", {Kind::kVarlen, 0}, 8},     {"gmpolygon", {Kind::kVarlen, 0}, 8},
      {"text", {Kind::kVarlen, 0}, 8},     {"blob", {Kind::kVarlen, 0}, 8},
      {"geometry", {Kind::kVarlen, 0}, 8}, {"geography", {Kind::kVarlen, 0}, 8},
      {"i32[]", {Kind::kVarlen, 0}, 8},    {"f32multirange", {Kind::kVarlen, 0}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Result<PhysicalType> p = physical(parsed(c.type));
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(*p, c.physical);
    EXPECT_EQ(p->size(), c.size);
  }
}

// Built without parse_type, so physical() itself has to refuse them. The last case shows that an
// array needs an element with a layout, although the array's own slot would be 8 bytes either way.
TEST(PhysicalTypeTest, HandBuiltTypesBreakingTheirRulesHaveNoLayout) {
  const std::pair<LogicalType, std::string> cases[] = {
      {LogicalType::scalar(ScalarType::int_(24)), "type has no storage layout: i24"},
      {LogicalType::scalar(ScalarType::float_(16)), "type has no storage layout: f16"},
      {LogicalType::scalar({ScalarKind::kTimestamp, 16, true}), "type has no storage layout: ts"},
      {LogicalType::scalar_range(ScalarType::boolean()), "type has no storage layout: boolrange"},
      {LogicalType::scalar_range(ScalarType::tp()), "type has no storage layout: tprange"},
      {LogicalType::scalar_change(ScalarType::epoch()), "type has no storage layout: epochchange"},
      {LogicalType::array(LogicalType::scalar_multi_range(ScalarType::boolean())),
       "type has no storage layout: boolmultirange[]"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    Result<PhysicalType> p = physical(type);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), text);
    EXPECT_TRUE(p.error().root_cause().is(PhysicalTypeError::kNoLayout));
  }
  // RowType::make passes a column's layout error on with its text unchanged.
  const ColumnDef bad[] = {{"a", LogicalType::scalar_range(ScalarType::boolean()), false}};
  Result<RowType> rt = RowType::make("record", bad);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().display(), "type has no storage layout: boolrange");
}

// A type with a nullable column gets one bitmap bit per column, in whole bytes, before rounding.
// For id i32 and note text? that is 4 + 8 = 12, plus 1 makes 13, rounded to 16. Without a bitmap,
// i8 and text[] go from 9 to 12.
TEST(RowTypeTest, PacksColumnsAndPlacesTheNullBitmap) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> cols;
    std::vector<std::uint16_t> offsets;
    std::vector<std::uint16_t> sizes;
    std::uint16_t unaligned;
    std::uint16_t row_size;
    bool any_nullable;
    bool is_varlen;
    std::string display;
  };
  const Case cases[] = {
      {{{"a", "i32"}, {"b", "f64"}},
       {0, 4},
       {4, 8},
       12,
       12,
       false,
       false,
       "record@4(a i32, b f64)"},
      {{{"a", "i8"}, {"b", "u16?"}}, {0, 1}, {1, 2}, 3, 4, true, false, "record@4(a i8, b u16?)"},
      {{{"id", "i32"}, {"note", "text?"}},
       {0, 4},
       {4, 8},
       12,
       16,
       true,
       true,
       "record@4(id i32, note text?)"},
      {{{"t", "text"}}, {0}, {8}, 8, 8, false, true, "record@4(t text)"},
      {{{"p", "point"}}, {0}, {16}, 16, 16, false, true, "record@4(p point)"},
      {{{"r", "i8range"}, {"c", "i8change"}},
       {0, 2},
       {2, 2},
       4,
       4,
       false,
       false,
       "record@4(r i8range, c i8change)"},
      {{{"a", "int8"}, {"b", "varchar[]"}},
       {0, 1},
       {1, 8},
       9,
       12,
       false,
       true,
       "record@4(a i8, b text[])"},
      {{}, {}, {}, 0, 0, false, false, "record@4()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    RowType rt = make_row_type(c.cols);
    ASSERT_EQ(rt.num_columns(), c.cols.size());
    for (std::size_t i = 0; i < rt.num_columns(); ++i) {
      EXPECT_EQ(rt.column(i).name, c.cols[i].first);
      EXPECT_EQ(rt.column(i).offset, c.offsets[i]);
      EXPECT_EQ(rt.column(i).size, c.sizes[i]);
    }
    EXPECT_EQ(rt.unaligned_size(), c.unaligned);
    EXPECT_EQ(rt.row_size(), c.row_size);
    EXPECT_EQ(rt.alignment(), 4);
    EXPECT_EQ(rt.any_nullable(), c.any_nullable);
    EXPECT_EQ(rt.is_varlen(), c.is_varlen);
    EXPECT_EQ(rt.display(), c.display);
    EXPECT_EQ(fmt::format("{}", rt), c.display);
  }
}

// Bit i belongs to column i whether or not it is nullable: b is the only nullable column of the
// first type, yet its mask is 2. Nine bools take 9 + 2 = 11 bytes, padded to 12, so columns 0 to 7
// use byte 11 and column 8 uses byte 10.
TEST(RowTypeTest, NullBitmapGrowsBackwardsFromTheEnd) {
  RowType two = make_row_type({{"a", "i8"}, {"b", "u16?"}});
  EXPECT_EQ(two.null_byte(1), 3u);
  EXPECT_EQ(two.null_mask(1), 2);

  std::vector<std::pair<std::string, std::string>> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({fmt::format("c{}", i), "bool?"});
  RowType rt = make_row_type(nine);
  EXPECT_EQ(rt.unaligned_size(), 9);
  EXPECT_EQ(rt.row_size(), 12);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rt.null_byte(i), 11u);
    EXPECT_EQ(rt.null_mask(i), 1 << i);
  }
  EXPECT_EQ(rt.null_byte(8), 10u);
  EXPECT_EQ(rt.null_mask(8), 1);
}

TEST(RowTypeTest, LimitsAreErrorValues) {
  // All columns are named c, so duplicate names are accepted. The bitmap of 1024 columns takes
  // 1024 / 8 = 128 bytes.
  std::vector<ColumnDef> cols(RowType::kMaxNumCols, ColumnDef{"c", parsed("f64range"), true});
  Result<RowType> max = RowType::make("t", cols);
  ASSERT_TRUE(max.has_value()) << max.error().display();
  EXPECT_EQ(max->row_size(), 1024 * 16 + 128);

  cols.push_back(ColumnDef{"c", parsed("bool"), false});
  Result<RowType> over = RowType::make("t", cols);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "too many columns: 1025 (at most 1024)");
  EXPECT_TRUE(over.error().root_cause().is(RowTypeError::kTooManyColumns));

  // 65533 bytes of column data and one nullable column: 65534 rounds up to
  // 65536, past the largest row size.
  Result<std::uint16_t> big = RowType::layout_row_size(65533, 1, true);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "row size too large: 65536 (at most 65535)");
  EXPECT_TRUE(big.error().root_cause().is(RowTypeError::kRowTooLarge));
  // Without a nullable column no bitmap is added, and 65532 is already a multiple of 4. 17 columns
  // need 3 bitmap bytes, so 10 + 3 = 13 becomes 16; with only 2 bytes the result would be 12.
  EXPECT_EQ(RowType::layout_row_size(65532, 1, false), 65532);
  EXPECT_EQ(RowType::layout_row_size(65531, 1, true), 65532);
  EXPECT_EQ(RowType::layout_row_size(10, 17, true), 16);
}

// Aliases compare equal because parsing maps int32 and varchar to the same types as i32 and text.
// Each inequality changes one thing only.
TEST(RowTypeTest, EqualityComparesEveryField) {
  RowType a = make_row_type({{"a", "i32"}, {"b", "text?"}});
  EXPECT_EQ(a, make_row_type({{"a", "int32"}, {"b", "varchar?"}}));
  EXPECT_NE(a, make_row_type({{"a", "i32"}, {"b", "text"}}));
  EXPECT_NE(a, make_row_type({{"a", "i32"}, {"c", "text?"}}));
  EXPECT_NE(a, make_row_type({{"a", "u32"}, {"b", "text?"}}));
  // Same columns as a, which leaves the record name as the sole difference.
  const ColumnDef defs[] = {{"a", parsed("i32"), false}, {"b", parsed("text"), true}};
  Result<RowType> renamed = RowType::make("other", defs);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_NE(a, *renamed);
  RowType copy = a;
  EXPECT_EQ(copy, a);
}

}  // namespace
}  // namespace krul
