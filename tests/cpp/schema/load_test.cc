// Schemas coming back from files and from pickled state, with the context
// each source reports.
#include "schema/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "schema/stored_writer.h"
#include "schema/test_rows.h"

namespace krul::schema {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time, in one process or in
    // several, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("krul_schema_load_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    Result<Schema> s = Schema::make(testing::row_type("t", {{"x", "i32"}, {"y", "u32"}}));
    ASSERT_TRUE(s.has_value());
    schema_ = *s;
    // A cubing function other than the default shows that the value really came back from the
    // text. text_ is written after this, so it matches schema_ as the tests compare it.
    ASSERT_TRUE(schema_.set_cubef("x - y").has_value());
    text_ = to_stored_text(schema_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
  Schema schema_;
  std::string text_;
};

TEST_F(LoadTest, FileReadsBackTheSchema) {
  Result<Schema> s = load_schema_file(file("ok.json", text_));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(*s, schema_);
}

// Covers failures at three stages: opening or reading the path, checking that the bytes are UTF-8,
// and parsing. The byte E9 announces a three-byte character, but a quote follows it. The document
// {} is valid JSON and fails at its closing brace, column 2, for want of the first required field.
TEST_F(LoadTest, FileFailuresNameTheFile) {
  const std::string missing = (dir_ / "missing.json").string();
  const std::string not_utf8 = file("latin1.json", "{\"dbs\":\"\xE9\"}");
  const std::string not_json = file("empty.json", "{}");
  struct Case {
    std::string path;
    std::string display;
  };
  const Case cases[] = {
      {missing, "Invalid schema file: " + missing + " - No such file or directory"},
      {dir_.string(), "Invalid schema file: " + dir_.string() + " - Is a directory"},
      {not_utf8, "Invalid schema file: " + not_utf8 + " - stream did not contain valid UTF-8"},
      {not_json, "Invalid schema file: " + not_json + " - missing field `dbs` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = load_schema_file(c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_TRUE(s.error().outermost().is(CompatError::kInvalidFile));
    EXPECT_EQ(s.error().display(), c.display);
  }
  // A conversion error carries no file context.
  std::string bad = text_;
  // The first "65536," in the text is the bucket size, which is written before the stripe sizes.
  // Replacing five characters leaves the comma, and 1000 is no multiple of 4096, so the text
  // parses and only the conversion fails.
  bad.replace(bad.find("65536,"), 5, "1000");
  Result<Schema> s = load_schema_file(file("bad.json", bad));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(),
            "Inconvertible original schema - Bucket size not a multiple of 4096: 1000");
}

TEST_F(LoadTest, StateBytes) {
  Result<Schema> s = schema_from_state(text_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, schema_);

  struct Case {
    std::string bytes;
    const char* display;
  };
  // FF can never start a UTF-8 sequence and is called invalid, while C3 starts a two-byte
  // character whose second byte is absent and is called incomplete. Neither message has the JSON
  // prefix, since parsing is not reached.
  const Case cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"{",
       "Unparsable JSON string - syntax error while parsing object key - unexpected end of "
       "input; expected string literal at line 1 column 1"},
      {"{}", "Unparsable JSON string - missing field `dbs` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Result<Schema> r = schema_from_state(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
  Result<Schema> json_error = schema_from_state("{}");
  ASSERT_FALSE(json_error.has_value());
  EXPECT_TRUE(json_error.error().outermost().is(CompatError::kUnparsableJson));
  // The reader's two frames, location and cause, plus the one added here. The displayed text joins
  // only the outermost frame and the root cause, so the location frame has to be counted to be
  // noticed.
  EXPECT_EQ(json_error.error().frames().size(), 3u);
}

}  // namespace
}  // namespace krul::schema
