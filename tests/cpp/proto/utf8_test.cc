/*
 * Feeds byte strings to check_utf8 and compares the error text, which tells invalid sequences from
 * ones cut off by the end of the input and gives the offset where the bad sequence starts.
 */
#include "proto/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace krul::proto {
namespace {

struct Utf8Case {
  std::string bytes;
  std::string error;  // empty when the bytes are valid
};

TEST(Utf8Test, AcceptsWellFormedAndNamesTheFirstBadSequence) {
  // In "x\xE2\x82" the sequence starts at byte 1 and lacks its third byte, so it is incomplete. In
  // "\xE2\x28\xA1" the second byte cannot continue the sequence, so it is invalid.
  const Utf8Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},  // 2, 3, 4 bytes; U+10FFFF
      {"\xFF\xFF\xFF", "invalid UTF-8 sequence at byte 0"},
      {"ab\xC0\xAF", "invalid UTF-8 sequence at byte 2"},        // overlong '/'
      {"a\xE0\x80\xAF", "invalid UTF-8 sequence at byte 1"},     // overlong 3 bytes
      {"\xED\xA0\x80", "invalid UTF-8 sequence at byte 0"},      // surrogate U+D800
      {"\xF4\x90\x80\x80", "invalid UTF-8 sequence at byte 0"},  // above U+10FFFF
      {"\xC3\xBC\x80", "invalid UTF-8 sequence at byte 2"},      // stray continuation
      {"x\xE2\x82", "incomplete UTF-8 sequence at byte 1"},
      {"\xE2\x28\xA1", "invalid UTF-8 sequence at byte 0"},
  };
  for (const Utf8Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // The length is passed explicitly, so the check does not depend on a terminating zero.
    Result<void> r = check_utf8({p, c.bytes.size()});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.bytes << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.bytes;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace krul::proto
