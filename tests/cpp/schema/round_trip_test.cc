// Writing a valid schema and reading it back gives an equal schema, and
// writing that again gives identical text; shown on generated schemas.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "schema/compat.h"
#include "schema/load.h"
#include "schema/stored_reader.h"
#include "schema/stored_writer.h"

namespace krul::schema {
namespace {

// Every type a table can hold, in canonical form.
const std::vector<std::string>& eligible_types() {
  // Built once, on the first call. Each of the ten scalars comes plain, as a change and as a
  // range, which with the five time types gives 35 entries.
  static const std::vector<std::string> types = [] {
    std::vector<std::string> t;
    const char* scalars[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64"};
    for (const char* s : scalars) {
      t.push_back(s);
      t.push_back(std::string(s) + "change");
      t.push_back(std::string(s) + "range");
    }
    for (const char* s : {"epoch", "ts", "tp", "epochrange", "tsrange"}) t.push_back(s);
    return t;
  }();
  return types;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Gives a value from 0 to n - 1, and 0 for n == 0 without drawing a number. Callers that use the
  // result as an index must still rule out an empty range themselves.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  // Joins zero to five pieces, so the name may be empty. The pieces cover quotes, backslashes,
  // control characters and two- and three-byte UTF-8. None contains the letter c, so a renamed
  // column cannot collide with another one called c0, c1 and so on.
  std::string name() {
    static const char* const pieces[] = {"a",    "X",    "0",    "_",        " ",
                                         "\"",   "\\",   "/",    "\t",       "\n",
                                         "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC"};
    std::string s;
    for (std::size_t n = below(6); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  // A finite, non-negative weight: zeros, whole numbers, tiny and huge
  // values and arbitrary bit patterns.
  double weight() {
    switch (below(6)) {
      case 0:
        return below(2) ? 0.0 : -0.0;
      case 1:
        return static_cast<double>(below(1000));
      case 2:
        return std::numeric_limits<double>::denorm_min() * static_cast<double>(1 + below(9));
      case 3:
        return std::numeric_limits<double>::max() / static_cast<double>(1 + below(9));
      default: {
        double d;
        do {
          // The shift by one clears the sign bit of the 64 random bits, so the value is never
          // negative. Infinities and NaNs, whose exponent bits are all ones, are drawn again.
          d = std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32 | rng_()) >> 1);
        } while (!std::isfinite(d));
        return d;
      }
    }
  }

  // An expression over columns named c0..c{n-1}, with random spacing.
  std::string cubef(std::size_t n) {
    std::string s = space();
    term(s, n, 3);
    return s + space();
  }

  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }

 private:
  std::string space() {
    static const char blanks[] = {' ', '\t', '\n', '\r'};
    return below(3) == 0 ? std::string(1, blanks[below(4)]) : "";
  }

  // Appends one random operand or operation to s. At depth 0 only the two leaf forms can be
  // picked, which ends the recursion; with n == 0 every call writes a constant, so no column is
  // named.
  void term(std::string& s, std::size_t n, int depth) {
    const std::size_t pick = depth == 0 ? below(2) : below(5);
    if (pick == 0 || n == 0) {
      s += std::to_string(rng_() % 1000);
    } else if (pick == 1) {
      s += "c" + std::to_string(below(n));
    } else if (pick == 2) {
      s += "-" + space();
      term(s, n, depth - 1);
    } else if (pick == 3) {
      s += "(" + space();
      term(s, n, depth - 1);
      s += ")";
    } else {
      term(s, n, depth - 1);
      // Indexing the literal picks one of the five operators as a single character.
      s += space() + "+-*/%"[below(5)] + space();
      term(s, n, depth - 1);
    }
    s += space();
  }

  std::mt19937 rng_;
};

// Builds a random valid schema through the public setters, checking that each fallible one accepts
// its value. There are 0 to 12 columns, and a weight for each, as set_weights demands.
Schema generate(Generator& g) {
  const std::size_t n = g.below(13);
  // Columns c0, c1, ...; one may get an arbitrary name, escapes included.
  std::vector<std::pair<std::string, std::string>> cols;
  for (std::size_t i = 0; i < n; ++i) {
    cols.push_back({"c" + std::to_string(i), eligible_types()[g.below(eligible_types().size())]});
  }
  if (n > 0 && g.below(2)) cols[g.below(n)].first = g.name();

  Result<Schema> made = Schema::from_type_strings(g.name(), cols);
  EXPECT_TRUE(made.has_value()) << made.error().display();
  Schema s = made.value_or(Schema());

  std::vector<double> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back(g.weight());
  EXPECT_TRUE(s.set_weights(w).has_value());
  // The expression may name a renamed column: then use constants only.
  if (!s.set_cubef(g.cubef(n)).has_value()) {
    EXPECT_TRUE(s.set_cubef(g.cubef(0)).has_value());
  }
  // A number below 2^20 shifted left by 12 is a multiple of 4096 and at most 0xFFFFF000, so the
  // full range is covered without overflow.
  EXPECT_TRUE(s.set_bucket_size(static_cast<std::uint32_t>(g.below(1u << 20)) << 12).has_value());
  s.set_intree_size(g.u32());
  s.set_page_height(g.u32());
  // Without columns there is no valid index to sort by. Otherwise the order has 0 to n entries and
  // may be empty or repeat a column.
  if (n > 0 && g.below(2)) {
    std::vector<std::uint64_t> order;
    for (std::size_t k = g.below(n + 1); k > 0; --k) order.push_back(g.below(n));
    EXPECT_TRUE(s.set_bucket_sort_order(order).has_value());
  }
  // 0 leaves the flag unset, 1 sets it to false and 2 to true, so all three states occur.
  if (const std::size_t f = g.below(3); f > 0) s.set_soft_delete(f == 2);
  return s;
}

TEST(RoundTripTest, GeneratedSchemasReadBackEqual) {
  Generator g(7);
  for (int i = 0; i < 500; ++i) {
    const Schema s = generate(g);
    const std::string text = to_stored_text(s);
    Result<Schema> back = schema_from_stored_text(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().display();
    EXPECT_EQ(*back, s) << text;
    EXPECT_EQ(debug_string(*back), debug_string(s));
    // Values that compare equal need not print alike, as with 0.0 and -0.0, so the text is
    // compared as well as the schema.
    EXPECT_EQ(to_stored_text(*back), text);
  }
}

TEST(RoundTripTest, NonFiniteWeightsNeverReachTheStoredForm) {
  Generator g(11);
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf}) {
    for (int i = 0; i < 50; ++i) {
      Schema s = generate(g);
      // A schema with no columns has no weight to spoil, and below(0) would give an index into an
      // empty vector.
      if (s.weights().empty()) continue;
      std::vector<double> w = s.weights();
      const std::size_t at = g.below(w.size());
      w[at] = bad;
      const std::string before = to_stored_text(s);
      Result<void> set = s.set_weights(w);
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().display(), "Non-finite weight for column " + std::to_string(at));
      // A refused list must leave nothing behind, so the schema still writes the same text as
      // before the call.
      EXPECT_EQ(to_stored_text(s), before);

      // A stored form with null in that place (what writing such a weight
      // would give) is refused by the reader as before.
      std::string text = before;
      // The searched key with its bracket is 11 characters long, so start lands on the first
      // weight. Each pass then moves behind one comma: for at == 2 two commas are skipped. The
      // weight ends at the next comma or, if it is the last, at the closing bracket.
      std::size_t start = text.find("\"weights\":[") + 11;
      for (std::size_t k = 0; k < at; ++k) start = text.find(',', start) + 1;
      const std::size_t stop = text.find_first_of(",]", start);
      text.replace(start, stop - start, "null");
      Result<CompatSchema> c = parse_stored(text);
      ASSERT_FALSE(c.has_value()) << text;
      EXPECT_TRUE(c.error().root_cause().is(StoredFormError::kInvalidType));
      EXPECT_TRUE(c.error().root_cause().text.starts_with("invalid type: null, expected f64 at "));
      EXPECT_TRUE(c.error().outermost().text.starts_with("reading $.options.weights[" +
                                                         std::to_string(at) + "] at line "));
    }
  }
}

}  // namespace
}  // namespace krul::schema
