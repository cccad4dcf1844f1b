// Table schemas, string vectors and status texts.
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capi/fixtures.h"
#include "capi/objects.h"
#include "krul/krul.h"

namespace krul::capi {
namespace {

using testing::LogLines;

// Follows one schema from type strings to the C accessors. The aliased type name int32 comes back
// as i32, while the cubing function keeps its text, spacing included.
TEST(TableSchemaTest, NameRowTypeCubingFunctionAndWeights) {
  const std::vector<std::pair<std::string, std::string>> cols = {
      {"a", "int32"}, {"b", "f64range"}, {"c", "u8"}};
  Result<schema::Schema> s = schema::Schema::from_type_strings("points", cols);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_TRUE(s->set_cubef("a *  2 + c").has_value());
  // A weight of 0 takes column a out of the indexed columns, which leaves b and c in column order.
  const std::vector<double> weights = {0.0, 2.0, 0.5};
  ASSERT_TRUE(s->set_weights(weights).has_value());
  // Has to be read before the schema is moved into the C object below.
  const std::vector<std::string> indexed = s->indexed_columns();

  Owned<krul_table_schema> schema(make_table_schema(std::move(*s)));
  EXPECT_STREQ(krul_table_schema_name(schema.get()), "points");
  EXPECT_STREQ(krul_table_schema_cubef(schema.get()), "a *  2 + c");
  const krul_row_type* rt = krul_table_schema_row_type(schema.get());
  ASSERT_EQ(krul_row_type_num_cols(rt), 3u);
  // The columns need 4 + 16 + 1 = 21 bytes, rounded up to a multiple of 8. Padding them in
  // declared order as a C struct would take 32.
  EXPECT_EQ(krul_row_type_row_size(rt), 24);
  EXPECT_STREQ(krul_row_type_col_type_name(rt, 0), "i32");
  EXPECT_STREQ(krul_row_type_col_type_name(rt, 1), "f64range");
  EXPECT_STREQ(krul_row_type_col_name(rt, 2), "c");
  // The array carries no length of its own; it has one weight for each column of the row type.
  const double* w = krul_table_schema_weights(schema.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::vector<double>(w, w + krul_row_type_num_cols(rt)), weights);

  // The indexed columns reach C programs as a string vector.
  Owned<krul_str_vec> names(make_str_vec(indexed));
  ASSERT_EQ(krul_str_vec_len(names.get()), 2u);
  EXPECT_STREQ(krul_str_vec_elem(names.get(), 0), "b");
  EXPECT_STREQ(krul_str_vec_elem(names.get(), 1), "c");
}

// Without explicit settings the cubing function is the constant 1 and the column's weight is 1.
TEST(TableSchemaTest, DefaultsAndNullSchema) {
  Result<schema::Schema> s = schema::Schema::make(testing::row_type({{"x", "u16"}}, "t"));
  ASSERT_TRUE(s.has_value());
  Owned<krul_table_schema> schema(make_table_schema(std::move(*s)));
  EXPECT_STREQ(krul_table_schema_cubef(schema.get()), "1");
  EXPECT_EQ(krul_table_schema_weights(schema.get())[0], 1.0);

  EXPECT_EQ(krul_table_schema_name(nullptr), nullptr);
  EXPECT_EQ(krul_table_schema_row_type(nullptr), nullptr);
  EXPECT_EQ(krul_table_schema_cubef(nullptr), nullptr);
  EXPECT_EQ(krul_table_schema_weights(nullptr), nullptr);
  krul_table_schema_destroy(nullptr);
}

// An empty string is a real element and comes back as "", so a NULL return is left to mean a bad
// index or a NULL vector.
TEST(StrVecTest, ElementsAndBadIndexes) {
  Owned<krul_str_vec> vec(make_str_vec({"node-1:7000", "", "ünïcode"}));
  EXPECT_EQ(krul_str_vec_len(vec.get()), 3u);
  EXPECT_STREQ(krul_str_vec_elem(vec.get(), 0), "node-1:7000");
  EXPECT_STREQ(krul_str_vec_elem(vec.get(), 1), "");
  EXPECT_STREQ(krul_str_vec_elem(vec.get(), 2), "ünïcode");
  Owned<krul_str_vec> empty(make_str_vec({}));

  // Starts capturing only now, so the lines compared below come from the bad accesses alone.
  LogLines log;
  EXPECT_EQ(krul_str_vec_elem(vec.get(), 3), nullptr);
  EXPECT_EQ(krul_str_vec_elem(empty.get(), 0), nullptr);
  // The largest 32-bit index must be reported as it is, not as -1.
  EXPECT_EQ(krul_str_vec_elem(vec.get(), 4294967295u), nullptr);
  // A NULL vector gives NULL without a log line: four bad accesses, but three lines expected.
  EXPECT_EQ(krul_str_vec_elem(nullptr, 0), nullptr);
  EXPECT_EQ(krul_str_vec_len(nullptr), 0u);
  EXPECT_EQ(krul_str_vec_len(empty.get()), 0u);
  krul_str_vec_destroy(nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error krul_core::cffi: Invalid index: 3",
                             "error krul_core::cffi: Invalid index: 0",
                             "error krul_core::cffi: Invalid index: 4294967295",
                         }));
}

// The table is the contract with C callers, who may store or compare the numbers, so a renumbered
// status fails here.
TEST(StatusTest, TextsForTheTableAndNullElsewhere) {
  const std::map<krul_status, std::string> texts = {
      {0, ""},
      {1, "Invalid argument"},
      {2, "Invalid schema"},
      {4, "Invalid number of columns"},
      {5, "Invalid column type"},
      {6, "Invalid row type"},
      {7, "Invalid cubing function"},
      {8, "Invalid column weights"},
      {9, "Table already exists"},
      {10, "Table doesn't exist"},
      {11, "Insert failed"},
      {12, "Delete failed"},
      {13, "Create failed"},
      {14, "Drop failed"},
      {20, "Cluster currently unavailable for requests"},
      {21, "Session failed"},
      {22, "Session stopped"},
      {30, "IO error"},
      {32, "Database doesn't exist"},
  };
  // Runs past the last assigned code, 32, so that gaps such as 3, 15 to 19 and 31 are checked
  // along with the codes that have a text.
  for (krul_status code = 0; code < 64; ++code) {
    const char* text = krul_status_to_str(code);
    auto it = texts.find(code);
    if (it == texts.end()) {
      EXPECT_EQ(text, nullptr) << code;
    } else {
      EXPECT_STREQ(text, it->second.c_str()) << code;
    }
  }
  EXPECT_EQ(krul_status_to_str(4294967295u), nullptr);
  // The same static text every time.
  EXPECT_EQ(krul_status_to_str(4), krul_status_to_str(KRUL_STATUS_INVALID_NUM_COLUMNS));
}

}  // namespace
}  // namespace krul::capi
