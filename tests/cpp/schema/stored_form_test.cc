// The stored form: exact text written, the reader's messages and positions,
// the forms it accepts, and the conversion into a Schema.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "schema/compat.h"
#include "schema/stored_reader.h"
#include "schema/stored_writer.h"
#include "schema/test_rows.h"

namespace krul::schema {
namespace {

using testing::row_type;

// Table `t`, columns x "i32" and y "u32", all defaults.
constexpr std::string_view kDefaultT =
    R"({"dbs":"qx","name":"t","cols":[{"name":"x","type":"int32","nullable":false},)"
    R"({"name":"y","type":"uint32","nullable":false}],"options":{"cubef":"1",)"
    R"("weights":[1.0,1.0],"bucket_size":65536,"intree_size":1024,"page_height":8,)"
    R"("ix_stripe_sz":131072,"if_stripe_sz":65536,"pgx_stripe_sz":134217728,)"
    R"("pgf_stripe_sz":1048576,"bx_stripe_sz":134217728,"bf_stripe_sz":1048576}})";

// kDefaultT with the first `from` replaced by `to`.
std::string replaced(std::string_view from, std::string_view to) {
  // Only the first match is replaced, so a pattern must be long enough to hit the intended place:
  // "nullable":false}] with its bracket finds the second column, not the first. A pattern that is
  // not found fails the test, which would otherwise check the unchanged document, and the guard
  // keeps replace from throwing on npos.
  std::string doc(kDefaultT);
  const std::size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

Schema default_t() {
  // Helpers that return a value use EXPECT, because a failed ASSERT returns without one and does
  // not compile here. The default schema stands in after a failure.
  Result<Schema> s = Schema::make(row_type("t", {{"x", "i32"}, {"y", "u32"}}));
  EXPECT_TRUE(s.has_value());
  return s.value_or(Schema());
}

// Runs both stages, parsing and conversion. A parse error is passed on unchanged, so the
// conversion's prefix on an error shows which stage refused the document.
Result<Schema> read_schema(std::string_view text) {
  Result<CompatSchema> c = parse_stored(text);
  if (!c) return std::unexpected(c.error());
  return to_schema(*c);
}

// Optional fields that are unset are left out of the text, not written as null.
TEST(StoredWriterTest, DefaultSchemaOfTableT) { EXPECT_EQ(to_stored_text(default_t()), kDefaultT); }

TEST(StoredWriterTest, EscapesStringsAndWritesWeightsShortest) {
  const std::string name = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f \xC3\xA9/") + '\0';
  Schema s = [&] {
    Result<Schema> r = Schema::make(row_type(name, {{"a", "f64"},
                                                    {"b", "i8"},
                                                    {"c", "u64"},
                                                    {"d", "ts"},
                                                    {"e", "i32"},
                                                    {"f", "i32"},
                                                    {"g", "i32"},
                                                    {"h", "i32"}}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Schema());
  }();
  // Eight weights for the eight columns, each to be written in the shortest form that still reads
  // as a floating-point number: 123 keeps its ".0", 1e16 uses an exponent, and 5e-324 is the
  // smallest positive double.
  ASSERT_TRUE(s.set_weights(std::vector<double>{0.0, 0.1, 1e16, 1.5e-7, 1e300, 2.5, 5e-324, 123.0})
                  .has_value());
  ASSERT_TRUE(s.set_cubef("\ta\n").has_value());
  ASSERT_TRUE(s.set_bucket_sort_order({7, 0}).has_value());
  s.set_soft_delete(true);
  EXPECT_EQ(to_stored_text(s),
            "{\"dbs\":\"qx\",\"name\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9/"
            "\\u0000\",\"cols\":[{\"name\":\"a\",\"type\":\"float64\",\"nullable\":false},"
            "{\"name\":\"b\",\"type\":\"int8\",\"nullable\":false},"
            "{\"name\":\"c\",\"type\":\"uint64\",\"nullable\":false},"
            "{\"name\":\"d\",\"type\":\"timestamp\",\"nullable\":false},"
            "{\"name\":\"e\",\"type\":\"int32\",\"nullable\":false},"
            "{\"name\":\"f\",\"type\":\"int32\",\"nullable\":false},"
            "{\"name\":\"g\",\"type\":\"int32\",\"nullable\":false},"
            "{\"name\":\"h\",\"type\":\"int32\",\"nullable\":false}],"
            "\"options\":{\"cubef\":\"\\ta\\n\","
            "\"weights\":[0.0,0.1,1e16,1.5e-7,1e300,2.5,5e-324,123.0],"
            "\"bucket_size\":65536,\"intree_size\":1024,\"page_height\":8,"
            "\"ix_stripe_sz\":131072,\"if_stripe_sz\":65536,\"pgx_stripe_sz\":134217728,"
            "\"pgf_stripe_sz\":1048576,\"bx_stripe_sz\":134217728,\"bf_stripe_sz\":1048576,"
            "\"bucket_sort_order\":[7,0],\"soft_delete\":true}}");
}

// The stored names put c in front for a change and r for a range, where the short names put a word
// behind: i32change is stored as cint32 and tsrange as rtimestamp. parse_type must take both
// spellings and give the same type, since the stored names come back through it. The table also
// covers text and bool, which have stored names although no table can hold them.
TEST(StoredWriterTest, StoredTypeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"i8", "int8"},           {"i64", "int64"},          {"u16", "uint16"},
      {"f32", "float32"},       {"epoch", "unixepoch"},    {"ts", "timestamp"},
      {"tp", "timeperiod"},     {"i32change", "cint32"},   {"f64change", "cfloat64"},
      {"u8range", "ruint8"},    {"tsrange", "rtimestamp"}, {"epochrange", "runixepoch"},
      {"f32range", "rfloat32"}, {"text", "text"},          {"bool", "bool"},
  };
  for (const auto& [type, stored] : cases) {
    Result<LogicalType> t = parse_type(type);
    ASSERT_TRUE(t.has_value()) << type;
    EXPECT_EQ(stored_type_name(*t), stored);
    Result<LogicalType> back = parse_type(stored);
    ASSERT_TRUE(back.has_value()) << stored;
    EXPECT_EQ(*back, *t);
  }
}

// The reader keeps both sizes in the record, but the writer passes over them. Text that had them
// therefore does not come back byte for byte.
TEST(StoredWriterTest, NeverWritesSfAndSxStripeSizes) {
  Result<CompatSchema> c = parse_stored(replaced(
      R"("bf_stripe_sz":1048576)", R"("bf_stripe_sz":1048576,"sf_stripe_sz":5,"sx_stripe_sz":6)"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->options.sf_stripe_sz, 5u);
  EXPECT_EQ(c->options.sx_stripe_sz, 6u);
  EXPECT_EQ(write_stored(*c), kDefaultT);
}

TEST(StoredReaderTest, MessagesNameTheProblemAndItsPlace) {
  struct Case {
    std::string doc;
    const char* message;
    const char* location;
  };
  // A wrong scalar is reported at its last character: bucket_size starts after column 180, so "x"
  // gives 183 and 4294967296 gives 190. A wrong map is reported at its opening brace, and a
  // missing field or a short array at the closing bracket of its container. A value of the wrong
  // kind is an invalid type, whereas an integer that does not fit, such as -1 or 2^32 for u32, is
  // an invalid value. Columns start again on each line, as the last case shows.
  const Case cases[] = {
      {"{}", "missing field `dbs` at line 1 column 2", "reading $ at line 1 column 2"},
      {replaced(R"("page_height":8,)", ""), "missing field `page_height` at line 1 column 346",
       "reading $.options at line 1 column 346"},
      {replaced(R"("name":"x",)", ""), "missing field `name` at line 1 column 64",
       "reading $.cols[0] at line 1 column 64"},
      {R"({"dbs":"qx","dbs":"qx"})", "duplicate field `dbs` at line 1 column 17",
       "reading $.dbs at line 1 column 17"},
      {replaced(R"("page_height":8)", R"("page_height":8,"page_height":8)"),
       "duplicate field `page_height` at line 1 column 234",
       "reading $.options.page_height at line 1 column 234"},
      {replaced(R"("bucket_size":65536)", R"("bucket_size":"x")"),
       "invalid type: string \"x\", expected u32 at line 1 column 183",
       "reading $.options.bucket_size at line 1 column 183"},
      {replaced(R"("bucket_size":65536)", R"("bucket_size":1.5)"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 183",
       "reading $.options.bucket_size at line 1 column 183"},
      {replaced(R"("bucket_size":65536)", R"("bucket_size":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 190",
       "reading $.options.bucket_size at line 1 column 190"},
      {replaced(R"("bucket_size":65536)", R"("bucket_size":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 182",
       "reading $.options.bucket_size at line 1 column 182"},
      {replaced("[1.0,1.0]", "[1.0,null]"), "invalid type: null, expected f64 at line 1 column 165",
       "reading $.options.weights[1] at line 1 column 165"},
      {replaced("[1.0,1.0]", "{}"), "invalid type: map, expected a sequence at line 1 column 157",
       "reading $.options.weights at line 1 column 157"},
      {replaced(R"("nullable":false}])", R"("nullable":"yes"}])"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 120",
       "reading $.cols[1].nullable at line 1 column 120"},
      {replaced(R"("name":"t")", R"("name":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 20",
       "reading $.name at line 1 column 20"},
      {replaced(R"("cols":[)", R"("cols":7,"x":[)"),
       "invalid type: integer `7`, expected a sequence at line 1 column 31",
       "reading $.cols at line 1 column 31"},
      {replaced(R"("intree_size":1024)", R"("intree_size":1024,"bucket_sort_order":[0,-1])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 230",
       "reading $.options.bucket_sort_order[1] at line 1 column 230"},
      {replaced(R"("intree_size":1024)", R"("intree_size":1024,"soft_delete":1)"),
       "invalid type: integer `1`, expected a boolean at line 1 column 220",
       "reading $.options.soft_delete at line 1 column 220"},
      {replaced(R"("intree_size":1024)", R"("intree_size":1024,"sf_stripe_sz":true)"),
       "invalid type: boolean `true`, expected u32 at line 1 column 224",
       "reading $.options.sf_stripe_sz at line 1 column 224"},
      {replaced(R"({"name":"y","type":"uint32","nullable":false})", R"(["y","uint32"])"),
       "invalid length 2, expected struct CompatColumn with 3 elements at line 1 column 90",
       "reading $.cols[1] at line 1 column 90"},
      {R"(["qx","t",[]])",
       "invalid length 3, expected struct CompatSchema with 4 elements at line 1 column 13",
       "reading $ at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct CompatSchema at line 1 column 1",
       "reading $ at line 1 column 1"},
      {"{\n  \"dbs\": \"qx\",\n  \"name\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 11",
       "reading $.name at line 3 column 11"},
  };
  for (const Case& c : cases) {
    Result<CompatSchema> r = parse_stored(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    // The outermost frame holds the path to the value and the root cause holds the message. Both
    // give the same position.
    ASSERT_EQ(r.error().frames().size(), 2u);
    EXPECT_EQ(r.error().root_cause().text, c.message) << c.doc;
    EXPECT_EQ(r.error().outermost().text, c.location) << c.doc;
    EXPECT_TRUE(r.error().outermost().is(StoredFormError::kLocation));
  }
}

TEST(StoredReaderTest, ObjectsMayBeArraysOfExactLength) {
  // The options as a positional array with the 11 required elements. The closing bracket is left
  // off so that each case can append its own tail.
  constexpr std::string_view kOptions =
      R"(["1",[1.0,1.0],65536,1024,8,131072,65536,134217728,1048576,134217728,1048576)";
  // In array form the optional fields cannot be left out, since a position is all that identifies
  // them. Four nulls bring the options to 15 elements and read as unset, which makes the record
  // equal to the one from the object form.
  const std::string as_arrays = std::string(R"(["qx","t",[["x","int32",false],)") +
                                R"(["y","uint32",false]],)" + std::string(kOptions) +
                                ",null,null,null,null]]";
  Result<CompatSchema> object_form = parse_stored(kDefaultT);
  Result<CompatSchema> array_form = parse_stored(as_arrays);
  ASSERT_TRUE(object_form.has_value());
  ASSERT_TRUE(array_form.has_value()) << array_form.error().display();
  EXPECT_EQ(*array_form, *object_form);

  // Gives the last four positions distinct values, which fixes their order: bucket_sort_order,
  // sf_stripe_sz, sx_stripe_sz, soft_delete. Here the outer object stays an object, so the two
  // forms may be mixed.
  const std::string options_15 = replaced(
      R"({"cubef":"1","weights":[1.0,1.0],"bucket_size":65536,"intree_size":1024,"page_height":8,)"
      R"("ix_stripe_sz":131072,"if_stripe_sz":65536,"pgx_stripe_sz":134217728,)"
      R"("pgf_stripe_sz":1048576,"bx_stripe_sz":134217728,"bf_stripe_sz":1048576})",
      std::string(kOptions) + R"(,[1,0],7,8,true])");
  Result<CompatSchema> c = parse_stored(options_15);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->options.bucket_sort_order, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(c->options.sf_stripe_sz, 7u);
  EXPECT_EQ(c->options.sx_stripe_sz, 8u);
  EXPECT_EQ(c->options.soft_delete, true);

  // Tries the required elements alone, one element too few and one too many. For 16 elements the
  // message gives the full count and the position of the closing bracket, so the surplus is read
  // before the array is refused. That bracket is the last character but one, hence size() - 1.
  for (const auto& [tail, count] : {std::pair{std::string("]"), 11},
                                    {",null,null,null]", 14},
                                    {",null,null,null,null,0]", 16}}) {
    const std::string doc = std::string(R"({"dbs":"qx","name":"t","cols":[],"options":)") +
                            std::string(kOptions) + tail + "}";
    Result<CompatSchema> r = parse_stored(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root_cause().text,
              "invalid length " + std::to_string(count) +
                  ", expected struct CompatLayout with 15 elements at line 1 column " +
                  std::to_string(doc.size() - 1));
  }
}

TEST(StoredReaderTest, UnknownKeysNullsWhitespaceAndIntegersRead) {
  // An unknown key with nested values, put into a column, the options and the outermost object in
  // turn. Each place is searched for anew, so earlier insertions cannot shift it, and the inserted
  // text contains none of the keys searched for.
  const std::string comment = R"("comment":{"a":[1,{"b":null}],"c":"\u00e9"},)";
  std::string doc = std::string(kDefaultT);
  doc.insert(doc.find(R"("name":"y")"), comment);
  doc.insert(doc.find(R"("cubef")"), comment);
  doc.insert(1, comment);
  // All four kinds of JSON whitespace are allowed before the document, and line breaks and blanks
  // after it.
  doc = " \n\t\r" + doc + "\r\n ";
  Result<CompatSchema> c = parse_stored(doc);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(write_stored(*c), kDefaultT);

  // For an optional field null means the same as leaving it out, so the writer gives the default
  // text again.
  Result<CompatSchema> nulls = parse_stored(
      replaced(R"("page_height":8)", R"("page_height":8,"soft_delete":null,)"
                                     R"("bucket_sort_order":null,"sf_stripe_sz":null)"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().display();
  EXPECT_FALSE(nulls->options.soft_delete.has_value());
  EXPECT_FALSE(nulls->options.bucket_sort_order.has_value());
  EXPECT_FALSE(nulls->options.sf_stripe_sz.has_value());
  EXPECT_EQ(write_stored(*nulls), kDefaultT);

  // Integers are accepted where a floating-point number is expected. Comparing doubles does not
  // tell -0.0 from 0.0, so this says nothing about the sign that was kept.
  Result<CompatSchema> ints = parse_stored(replaced("[1.0,1.0]", "[1,-0]"));
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->options.weights, (std::vector<double>{1.0, 0.0}));

  // The reader takes any string for dbs and keeps it in the record, but the writer puts its own
  // fixed value in the text.
  Result<CompatSchema> dbs = parse_stored(replaced(R"("dbs":"qx")", R"("dbs":"zz")"));
  ASSERT_TRUE(dbs.has_value());
  EXPECT_EQ(dbs->dbs, "zz");
  EXPECT_EQ(write_stored(*dbs), kDefaultT);
}

// The sizes 1 and 2 reach the record and are dropped when it becomes a schema, which takes the
// default stripes instead. Reading a document with other sizes and writing it again therefore
// gives the defaults.
TEST(StoredReaderTest, StripeSizesAreReadButNotCarriedIntoTheSchema) {
  const std::string doc = replaced(R"("ix_stripe_sz":131072,"if_stripe_sz":65536)",
                                   R"("ix_stripe_sz":1,"if_stripe_sz":2)");
  Result<CompatSchema> c = parse_stored(doc);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->options.ix_stripe_sz, 1u);
  EXPECT_EQ(c->options.if_stripe_sz, 2u);
  Result<Schema> s = to_schema(*c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->inode_stripes(), kDefaultInodeStripes);
  EXPECT_EQ(*s, default_t());
  EXPECT_EQ(to_stored_text(*s), kDefaultT);
}

TEST(ToSchemaTest, StepsFailInOrderWithTheirContext) {
  std::string many = R"({"dbs":"qx","name":"t","cols":[)";
  for (int i = 0; i < 1025; ++i) {
    many += std::string(i > 0 ? "," : "") + R"({"name":"c","type":"int8","nullable":false})";
  }
  // The tail brings two weights for 1025 columns. That mismatch does not show, because the number
  // of columns is checked before the weights.
  many += std::string(kDefaultT.substr(kDefaultT.find("],\"options\"")));
  struct Case {
    std::string doc;
    std::size_t frames;
    const char* display;
  };
  // Some cases hold several faults to show which is found first: an unknown type string before a
  // nullable column, and a bad cubing function before the weights and the bucket size. Unsupported
  // columns are reported in a single frame without the conversion's prefix. Cubing errors have
  // four frames, the three from set_cubef and the conversion's own, but the display shows only the
  // outermost frame and the root cause, so the "Invalid cubing function" text does not appear.
  const Case cases[] = {
      {replaced(R"("type":"int32")", R"("type":"int")"), 2,
       "Inconvertible original schema - Invalid type string: int"},
      {replaced(R"("type":"int32","nullable":false)", R"("type":"int","nullable":true)"), 2,
       "Inconvertible original schema - Invalid type string: int"},
      {many, 2, "Inconvertible original schema - too many columns: 1025 (at most 1024)"},
      {replaced(R"("type":"int32","nullable":false)", R"("type":"int32","nullable":true)"), 1,
       "Unsupported column types for KRUL tables: col 1: x i32 => reason: nullable"},
      {replaced(R"("cubef":"1")", R"("cubef":"2a")"), 4,
       "Inconvertible original schema - Syntax error: error Eof at: a"},
      {replaced(R"("cubef":"1","weights":[1.0,1.0],"bucket_size":65536)",
                R"("cubef":"z","weights":[1.0],"bucket_size":1000)"),
       4, "Inconvertible original schema - Unknown column: z"},
      {replaced("[1.0,1.0]", "[1.0]"), 2,
       "Inconvertible original schema - Wrong number of weights"},
      {replaced("[1.0,1.0]", "[1.0,-2.5]"), 2,
       "Inconvertible original schema - Negative weight for column 1"},
      {replaced(R"("bucket_size":65536)", R"("bucket_size":1000)"), 2,
       "Inconvertible original schema - Bucket size not a multiple of 4096: 1000"},
      {replaced(R"("page_height":8)", R"("page_height":8,"bucket_sort_order":[1,2])"), 2,
       "Inconvertible original schema - Bucket sort order index 2 out of range for 2 columns"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = read_schema(c.doc);
    ASSERT_FALSE(s.has_value()) << c.display;
    EXPECT_EQ(s.error().display(), c.display);
    EXPECT_EQ(s.error().frames().size(), c.frames) << c.display;
    if (c.frames > 1) {
      EXPECT_TRUE(s.error().outermost().is(CompatError::kInconvertibleSchema));
    }
  }

  // The wrapper must leave the setter's error beneath it intact, so that callers can still test
  // for its kind and not just its text.
  Result<Schema> bucket = read_schema(replaced(R"("bucket_size":65536)", R"("bucket_size":1000)"));
  ASSERT_FALSE(bucket.has_value());
  EXPECT_TRUE(bucket.error().root_cause().is(SchemaError::kBucketSizeNotMultiple4K));
}

TEST(ToSchemaTest, CarriesEveryStoredField) {
  // Every value differs from its default, so a field lost on the way would show up below. The two
  // optional fields stand in the opposite order to the writer's, which the reader must not mind.
  Result<Schema> s = read_schema(replaced(
      R"("cubef":"1","weights":[1.0,1.0],"bucket_size":65536,"intree_size":1024,"page_height":8)",
      R"("cubef":" x % 3","weights":[0.0,2.5],"bucket_size":0,"intree_size":7,"page_height":9,)"
      R"("soft_delete":false,"bucket_sort_order":[1])"));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->cubef().expr, " x % 3");
  EXPECT_EQ(s->weights(), (std::vector<double>{0.0, 2.5}));
  EXPECT_EQ(s->bucket_size(), 0u);
  EXPECT_EQ(s->intree_size(), 7u);
  EXPECT_EQ(s->page_height(), 9u);
  // An unset optional does not equal false, so this also proves that the flag was set.
  EXPECT_EQ(s->soft_delete(), false);
  EXPECT_EQ(s->bucket_sort_order(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s->rtype().display(), "t@4(x i32, y u32)");
}

}  // namespace
}  // namespace krul::schema
