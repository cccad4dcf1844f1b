#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace krul::utf8 {
namespace {

struct Case {
  std::string bytes;
  std::optional<Utf8Error> error;
};

TEST(Utf8Test, FindsTheFirstBadSequenceWithItsLength) {
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      // 2, 3 and 4 bytes, then the largest code point U+10FFFF.
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt},
      {"\xEF\xBF\xBF\xED\x9F\xBF", std::nullopt},  // U+FFFF, U+D7FF
      {"\xFF\xFF\xFF", Utf8Error{0, 1}},
      {"ab\xC0\xAF", Utf8Error{2, 1}},            // C0 never leads
      {"a\xE0\x80\xAF", Utf8Error{1, 1}},         // overlong 3 bytes
      {"\xED\xA0\x80", Utf8Error{0, 1}},          // surrogate U+D800
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},      // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},      // no lead above F4
      {"\xC3\xBC\x80", Utf8Error{2, 1}},          // stray continuation
      {"\xE2\x82\x28", Utf8Error{0, 2}},          // third byte not a continuation
      {"\xF0\x9F\x98\x41", Utf8Error{0, 3}},      // fourth byte not a continuation
      {"x\xE2\x82", Utf8Error{1, std::nullopt}},  // ends inside a sequence
      {"\xF0\x9F", Utf8Error{0, std::nullopt}},
      {"\xF0\x9F\x41", Utf8Error{0, 2}},  // bad before the end: not incomplete
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const std::optional<Utf8Error> got = find_error(c.bytes);
    ASSERT_EQ(got.has_value(), c.error.has_value());
    if (got) {
      EXPECT_EQ(got->valid_up_to, c.error->valid_up_to);
      EXPECT_EQ(got->error_len, c.error->error_len);
    }
  }
}

// Each wording as users see it: reply texts name the byte, stored schemas,
// coordinator entries and row values follow the decoder's words.
TEST(Utf8Test, ChecksInEachWording) {
  struct Worded {
    std::string bytes;
    const char* reply;    // nullptr: valid
    const char* decoder;  // nullptr: valid
  };
  const Worded cases[] = {
      {"", nullptr, nullptr},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr, nullptr},
      {"ab\x80", "invalid UTF-8 sequence at byte 2",
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"xy\xF0\x9F\x98\x41", "invalid UTF-8 sequence at byte 2",
       "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xC3\xA9\xF0\x9F\x98", "incomplete UTF-8 sequence at byte 2",
       "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Worded& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Result<void> reply = check(c.bytes, kReplyWording);
    const Result<void> decoder = check(c.bytes, kDecoderWording);
    ASSERT_EQ(reply.has_value(), c.reply == nullptr);
    ASSERT_EQ(decoder.has_value(), c.decoder == nullptr);
    if (c.reply == nullptr) continue;
    EXPECT_TRUE(reply.error().outermost().is(GenericError::kInvalidUtf8));
    EXPECT_EQ(reply.error().display(), c.reply);
    EXPECT_EQ(decoder.error().display(), c.decoder);
  }
}

}  // namespace
}  // namespace krul::utf8
