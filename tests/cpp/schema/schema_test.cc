/*
 * Builds schemas from typed column lists and pins down what creation and the setters accept,
 * refuse and leave behind. Most tests start from abc(), a table with three columns, change it
 * through one setter and read the result back through the accessors. A refused value must leave
 * the earlier one in place, so the failing calls are followed by a check of the old state. Errors
 * are compared by kind and by exact text, because both are part of what callers see. The debug
 * form is compared as a whole string, which also fixes the order of its fields.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "schema/compat.h"
#include "schema/test_rows.h"

namespace krul::schema {
namespace {

using testing::row_type;

// Reports a failed creation without ending the test and hands back a default schema, so callers
// always get a usable object.
Schema make_schema(RowType rt) {
  Result<Schema> s = Schema::make(std::move(rt));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s.value_or(Schema());
}

// The columns have indices 0 to 2, so 3 is the first index out of range in the tests below, and a
// weight list needs exactly three entries.
Schema abc() { return make_schema(row_type("t", {{"a", "i32"}, {"b", "f64"}, {"c", "u8"}})); }

// Creation collects every unsuitable column before it fails instead of stopping at the first. The
// text counts columns from 1, and column 1 is missing from it because i32 is supported. A type
// that is unsuitable in itself is named ahead of nullability: the nullable bool is listed as
// boolean and the nullable text as variable-length, while the nullable i32range, whose type would
// do, is listed as nullable.
TEST(SchemaTest, UnsupportedColumnsAreAllListedInOneFrame) {
  Result<Schema> s = Schema::make(row_type("t", {{"a", "i32"},
                                                 {"b", "text"},
                                                 {"c", "u8", true},
                                                 {"d", "bool"},
                                                 {"e", "bool", true},
                                                 {"f", "text", true},
                                                 {"g", "i32range", true},
                                                 {"h", "point"},
                                                 {"i", "f64multirange"},
                                                 {"j", "i32[]"}}));
  ASSERT_FALSE(s.has_value());
  ASSERT_EQ(s.error().frames().size(), 1u);
  EXPECT_TRUE(s.error().outermost().is(CompatError::kUnsupportedColumns));
  EXPECT_EQ(s.error().display(),
            "Unsupported column types for KRUL tables: "
            "col 2: b text => reason: variable-length, col 3: c u8 => reason: nullable, "
            "col 4: d bool => reason: boolean, col 5: e bool => reason: boolean, "
            "col 6: f text => reason: variable-length, col 7: g i32range => reason: nullable, "
            "col 8: h point => reason: variable-length, "
            "col 9: i f64multirange => reason: variable-length, "
            "col 10: j i32[] => reason: variable-length");
}

// The records count from 0, unlike the message made from them: column b has position 1 here but
// would be "col 2" in the text.
TEST(SchemaTest, EligibilityRecordsKeepZeroBasedPositions) {
  const std::vector<UnsupportedColumn> bad =
      find_unsupported_columns(row_type("t", {{"a", "i32"}, {"b", "text"}, {"c", "u8", true}}));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0], (UnsupportedColumn{1, "b", LogicalType::text(), UnsupportedReason::kVarlen}));
  EXPECT_EQ(bad[1], (UnsupportedColumn{2, "c", LogicalType::scalar(ScalarType::uint(8)),
                                       UnsupportedReason::kNullable}));
}

TEST(SchemaTest, NewSchemaHasTheDefaults) {
  const Schema s = abc();
  EXPECT_EQ(s.name(), "t");
  EXPECT_EQ(s.weights(), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(s.indexed_columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.cubef().expr, "1");
  // Even the default function is held compiled, as one instruction that pushes the constant 1.
  EXPECT_EQ(s.cubef().code, (std::vector<Instr>{{Op::kIConst, 1}}));
  EXPECT_EQ(s.bucket_size(), 65536u);
  EXPECT_EQ(s.intree_size(), 1024u);
  EXPECT_EQ(s.page_height(), 8u);
  EXPECT_EQ(s.bucket_stripes(), (StripeSizes{134217728, 1048576}));
  EXPECT_EQ(s.inode_stripes(), (StripeSizes{131072, 65536}));
  EXPECT_EQ(s.pgnode_stripes(), (StripeSizes{134217728, 1048576}));
  EXPECT_FALSE(s.bucket_sort_order().has_value());
  EXPECT_FALSE(s.soft_delete().has_value());

  const Schema empty = make_schema(row_type("", {}));
  EXPECT_TRUE(empty.weights().empty());
  EXPECT_TRUE(empty.indexed_columns().empty());
  // A schema made with an empty name and no columns equals a default-constructed one, so no
  // default may differ between the two ways of creating it.
  EXPECT_EQ(empty, Schema());
}

// Each weight prints with a decimal point even when it is whole, and unset optional fields print
// as None.
TEST(SchemaTest, ReprOfTheWorkedExample) {
  Result<Schema> s = Schema::from_type_strings(
      "t", std::vector<std::pair<std::string, std::string>>{{"x", "i32"}, {"y", "u32"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(debug_string(*s),
            "Schema { rtype: t@4(x i32, y u32), cubef: Cubef { expr: \"1\", code: [IConst(1)] }, "
            "weights: [1.0, 1.0], bucket_size: 65536, intree_size: 1024, page_height: 8, "
            "bucket_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "inode_stripes: StripeSizes { used: 131072, free: 65536 }, "
            "pgnode_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "bucket_sort_order: None, soft_delete: None }");
}

TEST(SchemaTest, ReprOfOptionalFieldsAndOddWeights) {
  Schema s = make_schema(row_type("t", {{"a", "i32"}, {"b", "i32"}, {"c", "i32"}, {"d", "i32"}}));
  // The values cover a fraction, zero and two large numbers that print with an exponent: 1e300 and
  // 1e16 appear in the text just as they are written here.
  ASSERT_TRUE(s.set_weights(std::vector<double>{0.5, 0.0, 1e300, 1e16}).has_value());
  ASSERT_TRUE(s.set_bucket_sort_order({3, 0}).has_value());
  s.set_soft_delete(false);
  // The refused expression comes first, so the text below also shows that it left no trace. The
  // accepted one holds a line break, which the debug form must escape.
  ASSERT_FALSE(s.set_cubef("a%\"").has_value());
  ASSERT_TRUE(s.set_cubef("a\n+b").has_value());
  EXPECT_EQ(debug_string(s),
            "Schema { rtype: t@4(a i32, b i32, c i32, d i32), "
            "cubef: Cubef { expr: \"a\\n+b\", code: [Col(0), Col(1), Add] }, "
            "weights: [0.5, 0.0, 1e300, 1e16], bucket_size: 65536, intree_size: 1024, "
            "page_height: 8, bucket_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "inode_stripes: StripeSizes { used: 131072, free: 65536 }, "
            "pgnode_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "bucket_sort_order: Some([3, 0]), soft_delete: Some(false) }");
  s.set_soft_delete(true);
  EXPECT_TRUE(debug_string(s).ends_with("soft_delete: Some(true) }"));
}

TEST(SchemaTest, FromTypeStringsReportsTheFirstFailure) {
  using Cols = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Cols cols;
    const char* display;
  };
  // One column more than the limit of 1024. All share the name c, and it is still the count that
  // gets reported.
  Cols too_many;
  for (int i = 0; i < 1025; ++i) too_many.push_back({"c", "i8"});
  // In the first case both "int" and "nope" are unknown, and only the earlier column is reported.
  // In the second every type string is known, so the check for unsupported types is reached.
  const Case cases[] = {
      {{{"a", "i32"}, {"b", "int"}, {"c", "nope"}}, "Invalid type string: int"},
      {{{"s", "text"}},
       "Unsupported column types for KRUL tables: col 1: s text => reason: variable-length"},
      {too_many, "too many columns: 1025 (at most 1024)"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = Schema::from_type_strings("t", c.cols);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), c.display);
  }
  // Exactly 1024 columns are accepted, equal names included. At 16 bytes for each rf64 range the
  // row takes 1024 * 16 = 16384 bytes.
  Cols max_cols(1024, {"c", "rf64"});
  Result<Schema> wide = Schema::from_type_strings("t", max_cols);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->rtype().row_size(), 16384);
}

TEST(SchemaTest, SetBucketSizeTakesMultiplesOf4096Only) {
  Schema s = abc();
  // Zero counts as a multiple, and 0xFFFFF000 is the largest multiple of 4096 that fits in 32
  // bits.
  for (std::uint32_t ok : {4096u, 0u, 0xFFFFF000u}) {
    ASSERT_TRUE(s.set_bucket_size(ok).has_value());
    EXPECT_EQ(s.bucket_size(), ok);
  }
  ASSERT_TRUE(s.set_bucket_size(65536).has_value());
  // 65537 is one above a multiple, 1000 and 2048 are below the first non-zero one, and 0xFFFFFFFF
  // is the largest 32-bit value. The 65536 set just before must survive each of them.
  for (std::uint32_t bad : {65537u, 1000u, 2048u, 0xFFFFFFFFu}) {
    Result<void> r = s.set_bucket_size(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().outermost().is(SchemaError::kBucketSizeNotMultiple4K));
    EXPECT_EQ(r.error().display(), "Bucket size not a multiple of 4096: " + std::to_string(bad));
    EXPECT_EQ(s.bucket_size(), 65536u);
  }
  // These two setters return nothing and take the extremes of the range as they are.
  s.set_intree_size(0);
  s.set_page_height(0xFFFFFFFFu);
  EXPECT_EQ(s.intree_size(), 0u);
  EXPECT_EQ(s.page_height(), 0xFFFFFFFFu);
}

TEST(SchemaTest, SetWeightsIsAllOrNothing) {
  Schema s = abc();
  Result<void> few = s.set_weights(std::vector<double>{1.0, 2.0});
  ASSERT_FALSE(few.has_value());
  EXPECT_TRUE(few.error().outermost().is(SchemaError::kWrongNumWeights));
  EXPECT_EQ(few.error().display(), "Wrong number of weights");

  // Columns 1 and 2 are both negative, and the message names the first. The valid 1.0 in front of
  // them must not be stored either, which the check of the old weights confirms.
  Result<void> neg = s.set_weights(std::vector<double>{1.0, -0.5, -1.0});
  ASSERT_FALSE(neg.has_value());
  EXPECT_TRUE(neg.error().outermost().is(SchemaError::kNegativeWeight));
  EXPECT_EQ(neg.error().display(), "Negative weight for column 1");
  EXPECT_EQ(s.weights(), (std::vector<double>{1.0, 1.0, 1.0}));

  ASSERT_TRUE(s.set_weights(std::vector<double>{0.0, 2.0, 0.5}).has_value());
  EXPECT_EQ(s.indexed_columns(), (std::vector<std::string>{"b", "c"}));
  // Only a weight above zero makes a column indexed. Negative zero passes the sign check but
  // counts as zero, while 1e-300, however small, is enough.
  ASSERT_TRUE(s.set_weights(std::vector<double>{0.0, -0.0, 1e-300}).has_value());
  EXPECT_EQ(s.indexed_columns(), (std::vector<std::string>{"c"}));
}

TEST(SchemaTest, NonFiniteWeightsAreRefusedWhereverTheyEnter) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> weights;
    const char* display;
  };
  // Non-finite is checked before the sign, weight by weight.
  const Case cases[] = {
      {{std::nan(""), 1.0, 1.0}, "Non-finite weight for column 0"},
      {{1.0, inf, -1.0}, "Non-finite weight for column 1"},
      {{1.0, 2.0, -inf}, "Non-finite weight for column 2"},
      {{1.0, -1.0, std::nan("")}, "Negative weight for column 1"},
  };
  for (const Case& c : cases) {
    Schema s = abc();
    // Weights other than the defaults let the check below tell "kept" apart from "reset".
    ASSERT_TRUE(s.set_weights(std::vector<double>{0.5, 1.0, 2.0}).has_value());
    Result<void> set = s.set_weights(c.weights);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().display(), c.display);
    EXPECT_EQ(s.weights(), (std::vector<double>{0.5, 1.0, 2.0}));

    // The stored records reach the same setter when they become a schema.
    CompatSchema records = to_compat(abc());
    // The record's weights are a plain field, so bad values can be put there without any check.
    // to_schema must then refuse them with the setter's own message behind its prefix.
    records.options.weights = c.weights;
    Result<Schema> built = to_schema(records);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().outermost().is(CompatError::kInconvertibleSchema));
    EXPECT_EQ(built.error().display(), std::string("Inconvertible original schema - ") + c.display);
  }
  // The table above compares texts only; this checks the kind of the error as well.
  Schema s = abc();
  Result<void> nan = s.set_weights(std::vector<double>{std::nan(""), 1.0, 1.0});
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(nan.error().outermost().is(SchemaError::kNonFiniteWeight));
}

TEST(SchemaTest, SetCubefKeepsTheOldFunctionOnFailure) {
  Schema s = abc();
  Result<void> r = s.set_cubef("z");
  ASSERT_FALSE(r.has_value());
  // The display joins the outermost frame and the root cause and passes over the one between. The
  // first z in the text is the whole expression, the second the unknown name within it.
  ASSERT_EQ(r.error().frames().size(), 3u);
  EXPECT_TRUE(r.error().outermost().is(SchemaError::kInvalidCubef));
  EXPECT_TRUE(r.error().root_cause().is(CubefError::kUnknownColumn));
  EXPECT_EQ(r.error().display(), "Invalid cubing function: z - Unknown column: z");
  EXPECT_EQ(s.cubef().expr, "1");

  ASSERT_TRUE(s.set_cubef(" a * 2 ").has_value());
  EXPECT_EQ(s.cubef().expr, " a * 2 ");
  // The expression is kept with its blanks, while the code is in postfix order: push column 0,
  // push the constant 2, multiply.
  EXPECT_EQ(s.cubef().code, (std::vector<Instr>{{Op::kCol, 0}, {Op::kIConst, 2}, {Op::kMul, 0}}));
}

TEST(SchemaTest, BucketSortOrderMustNameColumns) {
  Schema s = abc();
  // A column may be named more than once. In the refused list both 3 and 7 are out of range, and
  // the first of them is reported.
  ASSERT_TRUE(s.set_bucket_sort_order({2, 0, 2}).has_value());
  Result<void> r = s.set_bucket_sort_order({0, 3, 7});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().outermost().is(SchemaError::kInvalidSortColumn));
  EXPECT_EQ(r.error().display(), "Bucket sort order index 3 out of range for 3 columns");
  EXPECT_EQ(s.bucket_sort_order(), (std::vector<std::uint64_t>{2, 0, 2}));
  // An empty order is a value of its own and differs from an order that was never set, so the
  // optional must hold an empty vector here.
  ASSERT_TRUE(s.set_bucket_sort_order({}).has_value());
  EXPECT_EQ(s.bucket_sort_order(), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace krul::schema
