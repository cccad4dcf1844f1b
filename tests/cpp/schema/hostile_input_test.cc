// Stored forms from the coordinator and from files are untrusted: every
// malformed document must end in the reader's report, never a crash, a
// stack overflow or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "schema/compat.h"
#include "schema/load.h"
#include "schema/stored_reader.h"
#include "types/utf8.h"

namespace krul::schema {
namespace {

// Valid document that the cases below extend, cut and mutate. It is 358 bytes on one line, and the
// expected columns rest on that: for kDoc followed by " x" the blank is column 359 and the stray x
// column 360. Changing its length means changing those columns. It sets the optional
// bucket_sort_order and soft_delete too, so cuts and edits also land in an integer array and a
// boolean.
constexpr std::string_view kDoc =
    R"({"dbs":"qx","name":"t","cols":[{"name":"x","type":"int32","nullable":false}],)"
    R"("options":{"cubef":"x*2","weights":[1.5],"bucket_size":65536,"intree_size":1024,)"
    R"("page_height":8,"ix_stripe_sz":131072,"if_stripe_sz":65536,"pgx_stripe_sz":134217728,)"
    R"("pgf_stripe_sz":1048576,"bx_stripe_sz":134217728,"bf_stripe_sz":1048576,)"
    R"("bucket_sort_order":[0],"soft_delete":true}})";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The report must be the reader's: two frames, valid UTF-8 text (it ends up
// in Python exceptions and logs), the message ending in a position.
void expect_reader_error(const Result<CompatSchema>& r, std::string_view what) {
  // A failed ASSERT in this helper returns from the helper only; the calling test carries on. The
  // first check has to be fatal, since error() may not be read from a result that holds a value.
  ASSERT_FALSE(r.has_value()) << what;
  ASSERT_EQ(r.error().frames().size(), 2u) << what;
  EXPECT_TRUE(r.error().outermost().is(StoredFormError::kLocation)) << what;
  EXPECT_EQ(r.error().root_cause().set, "StoredFormError") << what;
  EXPECT_FALSE(utf8::find_error(r.error().display())) << what;
  EXPECT_NE(r.error().root_cause().text.find(" at line "), std::string::npos) << what;
}

TEST(HostileInputTest, EndsInTheReadersError) {
  // Ends just before the value of an unknown key, so whatever a case appends is read as a value to
  // be skipped. It is 43 bytes long: "1e400" after it ends at column 48, the column reported.
  const std::string head = R"({"dbs":"qx","name":"t","cols":[],"comment":)";
  struct Case {
    std::string doc;
    const char* message;
  };
  // The nesting cases pin the limit from both sides. The outer object is one level, so 127 arrays
  // inside it still read, and the document then fails only for its missing options at column 43 +
  // 254 + 1 = 298. The 128th bracket is one level too many, at column 43 + 128 = 171; with
  // five-byte {"a": units the 128th brace is at 43 + 127 * 5 + 1 = 679. A bare run of brackets
  // stops earlier, at column 2, because the first array stands for the schema and its first
  // element must be a string.
  const Case cases[] = {
      {head + repeat("[", 1'000'000), "recursion limit exceeded at line 1 column 171"},
      {head + repeat(R"({"a":)", 1'000'000), "recursion limit exceeded at line 1 column 679"},
      {repeat("[", 1'000'000), "invalid type: sequence, expected a string at line 1 column 2"},
      {head + repeat("[", 127) + repeat("]", 127) + "}",
       "missing field `options` at line 1 column 298"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"   \n  ",
       "syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal at line 2 column 2"},
      {std::string(kDoc) + " x",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 "
       "column 360"},
      {std::string(kDoc) + '\0' + "{}",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 "
       "column 359"},
      {std::string(kDoc) + "\n" + '\0',
       "syntax error while parsing value - invalid literal; expected end of input at line 2 "
       "column 1"},
      {std::string(kDoc) + "{}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
       "column 359"},
      {"\xEF\xBB\xBF" + std::string(kDoc), "byte order mark not allowed at line 1 column 1"},
      {R"({"dbs":")"
       "\xFF"
       R"("})",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
       "column 9"},
      {R"({"dbs":)"
       "\xC3\xA9"
       "}",
       "syntax error while parsing value - invalid literal at line 1 column 8"},
      {R"({"dbs":"\ud800"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF at line 1 column 15"},
      {std::string(R"({"dbs":"a)") + '\0' + R"("})",
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) "
       "must be escaped to \\u0000 at line 1 column 10"},
      {R"({"dbs":")" + std::string(1'000'000, 'a'),
       "syntax error while parsing value - invalid string: missing closing quote at line 1 "
       "column 1000008"},
      {head + "1e400}", "number out of range at line 1 column 48"},
      {head + "1" + std::string(400, '0') + "}", "number out of range at line 1 column 444"},
      {head + "-" + std::string(400, '9') + "}", "number out of range at line 1 column 444"},
      {R"({"dbs":"qx","name":"t","cols":[],"options":{"cubef":"1","weights":[1e999])",
       "number out of range at line 1 column 72"},
      {R"({"dbs":"qx","name":"t","cols":[],"options":{"bucket_size":)" + std::string(300, '9'),
       "invalid type: floating point `1e300`, expected u32 at line 1 column 358"},
      {R"({"dbs":"qx","dbs":1})", "duplicate field `dbs` at line 1 column 17"},
      {R"({"dbs":"qx","name":"t","cols":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 49"},
      {R"({"dbs":"qx","name":"t","cols":[],"options":{"weights":[],"weights":[]}})",
       "duplicate field `weights` at line 1 column 66"},
      {R"({"dbs":"qx","name":"t","cols":[],"cols":[]})",
       "duplicate field `cols` at line 1 column 39"},
  };
  for (const Case& c : cases) {
    const Result<CompatSchema> r = parse_stored(c.doc);
    // Some documents are a million bytes long, so failure output shows only the first 80.
    expect_reader_error(r, c.doc.substr(0, 80));
    // The helper cannot stop this loop when parsing unexpectedly succeeds, so the result is tested
    // again before its error is read.
    if (!r) {
      EXPECT_EQ(r.error().root_cause().text, c.message) << c.doc.substr(0, 80);
    }
  }
}

TEST(HostileInputTest, EveryTruncationFails) {
  // The whole document must read, or the failures below would prove nothing about cutting it. The
  // loop then tries each proper prefix, from the empty one to the one lacking just the final
  // brace.
  ASSERT_TRUE(parse_stored(kDoc).has_value());
  for (std::size_t n = 0; n < kDoc.size(); ++n) {
    expect_reader_error(parse_stored(kDoc.substr(0, n)), kDoc.substr(0, n));
  }
}

// Random byte changes to a valid document: whatever comes out is either a
// reader error or records that convert or fail to convert; nothing else.
TEST(HostileInputTest, MutatedDocumentsNeverCrash) {
  // The seed is fixed and numbers are taken straight from the engine with %, because the standard
  // fixes the output of mt19937 but not that of its distributions. A failing round can thus be
  // repeated.
  std::mt19937 rng(20240517);
  // Structural characters, digits, and letters from numbers, literals and escapes keep many edits
  // close to valid JSON. The last three bytes break UTF-8 when they stand alone, while C3 followed
  // by 80 is a valid pair.
  const std::string specials = "{}[]\",:\\-0123456789.eEtfnul \xFF\xC3\x80";
  std::size_t read = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string doc(kDoc);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = specials[rng() % specials.size()];
          break;
        case 1:
          // erase clips the count at the end of the string, and at is always below size(), so this
          // cannot throw.
          doc.erase(at, 1 + rng() % 8);
          break;
        default:
          doc.insert(at, 1, specials[rng() % specials.size()]);
      }
      // The next edit computes rng() % doc.size(), which would divide by zero on an empty
      // document.
      if (doc.empty()) doc = "{";
    }
    const Result<CompatSchema> r = parse_stored(doc);
    if (!r) {
      expect_reader_error(r, doc);
      continue;
    }
    // Documents that still read go on to conversion. Its errors have their own kinds and no
    // position, so only the validity of their text is checked.
    ++read;
    const Result<Schema> s = to_schema(*r);
    if (!s) {
      EXPECT_FALSE(utf8::find_error(s.error().display()));
    }
  }
  // Some edits (a digit for a digit, a blank for a blank) leave a valid document.
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace krul::schema
