/*
 * Runs check_utf8 over a table of byte strings and compares the outcome with the expected message,
 * where a null message means the input must be accepted. For rejected input both the error kind
 * and the full text are checked, so a change of wording, length or index fails the test.
 */
#include "schema/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace krul::schema {
namespace {

TEST(Utf8Test, NamesTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    const char* message;  // nullptr: valid
  };
  // The second byte can already rule a sequence out, and then only the first is counted: E0 80
  // would be an overlong form, ED A0 a surrogate, and F4 90 a code point above U+10FFFF, so each
  // reports 1 byte.
  const Case cases[] = {
      {"", nullptr},
      {"plain", nullptr},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF", nullptr},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"xy\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xE1\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3\xA9\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xC3\xA9\xFF\xC3", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    Result<std::string_view> r = check_utf8(c.bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.bytes;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(r.error().outermost().is(GenericError::kInvalidUtf8));
    EXPECT_EQ(r.error().display(), c.message);
  }
}

}  // namespace
}  // namespace krul::schema
