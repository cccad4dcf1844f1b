/*
 * Checks the conversions between type strings, numeric type ids and LogicalType values. Accepted
 * strings go through parse_type, then to_string, then parse_type again, which ties the aliases to
 * one canonical spelling. Rejected strings and ids are checked both by the text shown to the user
 * and by the kind of the root cause. The remaining tests cover very deep nesting, the scalar
 * predicates and equality. The tests share no state and can run in any order.
 */
#include "types/logical_type.h"

#include <gtest/gtest.h>

#include <string>

namespace krul {
namespace {

using LT = LogicalType;
using ST = ScalarType;

struct ParseCase {
  std::string input;
  LogicalType type;
  // The canonical spelling, which differs from the input when that uses an alias or a prefix form.
  std::string printed;
};

TEST(LogicalTypeTest, ParsesNamesAliasesAndFormsToCanonicalPrint) {
  // Forms nest from the outside in: "rint8[]" loses "[]", then the prefix "r", and the alias int8
  // is left, so the value is an array of i8 ranges and prints as "i8range[]". The prefix and
  // suffix spellings of a range or change give equal values.
  const ParseCase cases[] = {
      {"bool", LT::scalar(ST::boolean()), "bool"},
      {"i8", LT::scalar(ST::int_(8)), "i8"},
      {"int16", LT::scalar(ST::int_(16)), "i16"},
      {"int32", LT::scalar(ST::int_(32)), "i32"},
      {"i64", LT::scalar(ST::int_(64)), "i64"},
      {"uint8", LT::scalar(ST::uint(8)), "u8"},
      {"u16", LT::scalar(ST::uint(16)), "u16"},
      {"uint32", LT::scalar(ST::uint(32)), "u32"},
      {"uint64", LT::scalar(ST::uint(64)), "u64"},
      {"float32", LT::scalar(ST::float_(32)), "f32"},
      {"f64", LT::scalar(ST::float_(64)), "f64"},
      {"unixepoch", LT::scalar(ST::epoch()), "epoch"},
      {"timestamp", LT::scalar(ST::ts()), "ts"},
      {"duration", LT::scalar(ST::tp()), "tp"},
      {"timeperiod", LT::scalar(ST::tp()), "tp"},
      {"varchar", LT::text(), "text"},
      {"str", LT::text(), "text"},
      {"bstr", LT::blob(), "blob"},
      {"geometry", LT::geometry(), "geometry"},
      {"geography", LT::geography(), "geography"},
      {"line", LT::geometric(GeoKind::kLine), "line"},
      {"mpolygon", LT::geometric(GeoKind::kMultiPolygon), "mpolygon"},
      {"gpoint", LT::geographic(GeoKind::kPoint), "gpoint"},
      {"gmline", LT::geographic(GeoKind::kMultiLine), "gmline"},
      {"i32range", LT::scalar_range(ST::int_(32)), "i32range"},
      {"ri32", LT::scalar_range(ST::int_(32)), "i32range"},
      {"rint32", LT::scalar_range(ST::int_(32)), "i32range"},
      {"rts", LT::scalar_range(ST::ts()), "tsrange"},
      {"epochrange", LT::scalar_range(ST::epoch()), "epochrange"},
      {"f64change", LT::scalar_change(ST::float_(64)), "f64change"},
      {"cf64", LT::scalar_change(ST::float_(64)), "f64change"},
      {"cfloat64", LT::scalar_change(ST::float_(64)), "f64change"},
      {"u8multirange", LT::scalar_multi_range(ST::uint(8)), "u8multirange"},
      {"timestampmultirange", LT::scalar_multi_range(ST::ts()), "tsmultirange"},
      {"text[]", LT::array(LT::text()), "text[]"},
      {"i32[][]", LT::array(LT::array(LT::scalar(ST::int_(32)))), "i32[][]"},
      {"i32range[]", LT::array(LT::scalar_range(ST::int_(32))), "i32range[]"},
      {"rint8[]", LT::array(LT::scalar_range(ST::int_(8))), "i8range[]"},
      {"bool[]", LT::array(LT::scalar(ST::boolean())), "bool[]"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<LogicalType> t = parse_type(c.input);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(*t, c.type);
    EXPECT_EQ(to_string(*t), c.printed);
    // The printed form must itself parse to the same value, or a type written out as text could
    // not be read back.
    Result<LogicalType> again = parse_type(c.printed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t);
  }
}

TEST(LogicalTypeTest, RejectsWithInnermostUnmatchedPart) {
  // The error names the part left once the outer forms are taken off: "foo[][]" reports foo, and
  // "range" leaves nothing, so its message ends after the colon. Matching is exact, so capitals
  // and surrounding spaces are errors and are kept in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid type string: "},
      {"[]", "Invalid type string: "},
      {"range", "Invalid type string: "},
      {"multirange", "Invalid type string: "},
      {"change", "Invalid type string: "},
      {"r", "Invalid type string: "},
      {"i32?", "Invalid type string: i32?"},
      {" i32", "Invalid type string:  i32"},
      {"i32 ", "Invalid type string: i32 "},
      {"I32", "Invalid type string: I32"},
      {"int", "Invalid type string: int"},
      {"float", "Invalid type string: float"},
      {"i24", "Invalid type string: i24"},
      {"foorange", "Invalid type string: foo"},
      {"rfoo", "Invalid type string: foo"},
      {"foo[][]", "Invalid type string: foo"},
      {"text?[]", "Invalid type string: text?"},
      // An element that breaks its rule: the whole string of that level.
      {"boolrange", "Invalid type string: boolrange"},
      {"tprange", "Invalid type string: tprange"},
      {"rbool", "Invalid type string: rbool"},
      {"textrange", "Invalid type string: textrange"},
      {"text[]range", "Invalid type string: text[]range"},
      {"i32rangerange", "Invalid type string: i32rangerange"},
      {"rri32", "Invalid type string: rri32"},
      {"rrri32", "Invalid type string: rri32"},
      {"epochchange", "Invalid type string: epochchange"},
      {"tschange", "Invalid type string: tschange"},
      {"cepoch", "Invalid type string: cepoch"},
      {"cbool", "Invalid type string: cbool"},
      {"boolmultirange", "Invalid type string: boolmultirange"},
      {"pointmultirange", "Invalid type string: pointmultirange"},
      {"boolrange[]", "Invalid type string: boolrange"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    Result<LogicalType> t = parse_type(input);
    // The streamed text is evaluated only when the assertion fails, which is when t does hold a
    // value to print.
    ASSERT_FALSE(t.has_value()) << to_string(*t);
    EXPECT_EQ(t.error().display(), text);
    EXPECT_TRUE(t.error().root_cause().is(TypeParseError::kInvalidTypeString));
  }
}

TEST(LogicalTypeTest, DeepTypeStringsParseWithoutRecursion) {
  // At 200000 levels, a parser, printer or comparison that used a stack frame per level could run
  // out of stack.
  std::string arrays = "i32";
  for (int i = 0; i < 200000; ++i) arrays += "[]";
  Result<LogicalType> t = parse_type(arrays);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->array_depth(), 200000u);
  EXPECT_EQ(t->innermost(), LT::scalar(ST::int_(32)));
  // element() takes off one array level, whereas innermost() above takes off all of them.
  EXPECT_EQ(t->element().array_depth(), 199999u);
  EXPECT_EQ(to_string(*t), arrays);

  const std::string prefixes = std::string(200000, 'r') + "i32";
  Result<LogicalType> bad = parse_type(prefixes);
  ASSERT_FALSE(bad.has_value());
  // The innermost level that breaks a rule is reported, not the whole input. Reading from the
  // inside, "ri32" is a valid range of i32, but the next "r" asks for a range of a range, so the
  // message stops at "rri32" however many prefixes stand before it.
  EXPECT_EQ(bad.error().display(), "Invalid type string: rri32");
}

TEST(LogicalTypeTest, DecodesTypeIds) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "bool"},       {1, "i8"},       {2, "u8"},        {3, "i16"},         {4, "u16"},
      {5, "i32"},        {6, "u32"},      {7, "i64"},       {8, "u64"},         {9, "f32"},
      {10, "f64"},       {12, "i8range"}, {17, "u32range"}, {21, "f64range"},   {30, "ts"},
      {31, "tp"},        {32, "tsrange"}, {34, "epoch"},    {35, "epochrange"}, {42, "i8change"},
      {51, "f64change"}, {81, "point"},   {86, "mpolygon"}, {91, "gpoint"},     {96, "gmpolygon"},
      {100, "text"},     {101, "blob"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(id);
    Result<LogicalType> t = type_from_id(id);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(to_string(*t), text);
  }
  // Ids are not contiguous, so the gaps must be refused as well as the values past the end: 11
  // lies between f64 at 10 and i8range at 12, and 102 follows blob at 101. The largest 32-bit
  // value must also come back as an error, printed unsigned.
  for (std::uint32_t id :
       {11u, 22u, 33u, 36u, 41u, 52u, 80u, 87u, 90u, 97u, 102u, 200u, 4294967295u}) {
    SCOPED_TRACE(id);
    Result<LogicalType> t = type_from_id(id);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().display(), fmt::format("unknown type id: {}", id));
    EXPECT_TRUE(t.error().root_cause().is(TypeIdError::kUnknownTypeId));
  }
}

TEST(LogicalTypeTest, PredicatesAndStructuralEquality) {
  // The groups agree with the parse tables above: ts and epoch are timestamps and may form ranges
  // but not changes, while bool and tp are in neither group and may form neither.
  EXPECT_TRUE(is_numeric(ST::int_(8)));
  EXPECT_TRUE(is_numeric(ST::uint(64)));
  EXPECT_TRUE(is_numeric(ST::float_(32)));
  EXPECT_FALSE(is_numeric(ST::boolean()));
  EXPECT_FALSE(is_numeric(ST::ts()));
  EXPECT_FALSE(is_numeric(ST::tp()));
  EXPECT_TRUE(is_timestamp(ST::ts()));
  EXPECT_TRUE(is_timestamp(ST::epoch()));
  EXPECT_FALSE(is_timestamp(ST::tp()));
  EXPECT_FALSE(is_timestamp(ST::float_(64)));

  // Each pair differs in one respect: the form around the scalar, the scalar itself, the array
  // level, geometric against geographic, and the shape. Equality has to look at all of these.
  EXPECT_NE(LT::scalar_range(ST::int_(32)), LT::scalar_change(ST::int_(32)));
  EXPECT_NE(LT::scalar_range(ST::int_(32)), LT::scalar_range(ST::uint(32)));
  EXPECT_NE(LT::array(LT::text()), LT::text());
  EXPECT_NE(LT::geometric(GeoKind::kPoint), LT::geographic(GeoKind::kPoint));
  EXPECT_NE(LT::geometric(GeoKind::kPoint), LT::geometric(GeoKind::kLine));
  EXPECT_EQ(LT::array(LT::text()).tag(), LT::Tag::kArray);
  EXPECT_EQ(LT::array(LT::text()).element(), LT::text());
  // Formatting through fmt gives the same kind of spelling as the parser accepts, with the element
  // first and "[]" after it.
  EXPECT_EQ(fmt::format("{}", LT::array(LT::geographic(GeoKind::kPolygon))), "gpolygon[]");
}

}  // namespace
}  // namespace krul
