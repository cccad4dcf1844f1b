// UTF-8 checking and float text, the pieces the Python binding shows as is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "schema/text_forms.h"
#include "schema/utf8.h"

namespace krul::schema {
namespace {

TEST(Utf8Test, NamesTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    const char* message;  // nullptr: valid
  };
  // "Incomplete" means the input ended while the sequence could still have been finished, and
  // "invalid" means a wrong byte came first. E1 opens a three-byte sequence, so E1 80 at the end
  // is incomplete, while E1 80 41 is invalid with 2 bytes: E1 and 80 fit, 41 does not.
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
    // ASSERT ends the test here, since the lines below call error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(r.error().outermost().is(GenericError::kInvalidUtf8));
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(FloatTextTest, ShortestRoundTripWithPointZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  };
  // The pairs around each limit fix where the form changes: 1e15 is written out but 1e16 takes an
  // exponent, and 0.0001 is written out but 1e-5 becomes 1e-05, with at least two exponent digits.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {-7.0, "-7.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_text(c.v), c.text);
    // NaN never equals itself, so only finite values are parsed back. That comparison takes -0.0
    // and 0.0 as equal, so the sign of zero is checked by the text alone.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.v) << c.text;
    }
  }
}

}  // namespace
}  // namespace krul::schema
