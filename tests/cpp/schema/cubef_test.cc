/*
 * Checks the compiler that turns a cubing function's text and a row type into postfix
 * instructions. Operands are emitted before their operator, and column names become positions in
 * the row type. Most tests compare the debug text of the code or the two-level error report, while
 * others cover very deep nesting and the quoting of the kept text.
 */
#include "schema/cubef.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/errors.h"
#include "schema/test_rows.h"

namespace krul::schema {
namespace {

using testing::row_type;

// Columns: a b (i32), r (i32range), ch (f64change), ts, e (epoch), t (text),
// f (bool), a2 (u8), my_col (i32), a again (u64; never found).
RowType columns() {
  // The order matters, because the expected code names columns by position: a is Col(0), r is
  // Col(2) and a2 is Col(8). The second a stands at position 10.
  return row_type("t", {{"a", "i32"},
                        {"b", "i32"},
                        {"r", "i32range"},
                        {"ch", "f64change"},
                        {"ts", "ts"},
                        {"e", "epoch"},
                        {"t", "text"},
                        {"f", "bool"},
                        {"a2", "u8"},
                        {"my_col", "i32"},
                        {"a", "u64"}});
}

// Cuts the expression off the front of the debug text and keeps the closing brace, which is why
// each expected string ends in " }".
std::string code_of(const Cubef& f) {
  const std::string d = debug_string(f);
  return d.substr(d.find("code: "));
}

TEST(CubefTest, CompilesToPostfix) {
  struct Case {
    const char* text;
    const char* code;
  };
  // Operators of equal rank group to the left, so "a-b-1" subtracts b before 1 is pushed. In
  // "a-b*2" the Mul comes before the Sub because it binds tighter. A leading minus binds tighter
  // still: "-a*b" negates a before b is even loaded. The last case is the largest signed 64-bit
  // number.
  const Case cases[] = {
      {"1", "code: [IConst(1)] }"},
      {"a * 2 + b", "code: [Col(0), IConst(2), Mul, Col(1), Add] }"},
      {"a - -3", "code: [Col(0), IConst(3), Neg, Sub] }"},
      {"(a+b)%7", "code: [Col(0), Col(1), Add, IConst(7), Mod] }"},
      {"a-b-1", "code: [Col(0), Col(1), Sub, IConst(1), Sub] }"},
      {"a-b*2", "code: [Col(0), Col(1), IConst(2), Mul, Sub] }"},
      {"a/b/2", "code: [Col(0), Col(1), Div, IConst(2), Div] }"},
      {"-a*b", "code: [Col(0), Neg, Col(1), Mul] }"},
      {"-a+b", "code: [Col(0), Neg, Col(1), Add] }"},
      {"a*-b", "code: [Col(0), Col(1), Neg, Mul] }"},
      {"--a", "code: [Col(0), Neg, Neg] }"},
      {"-(a+b)*2", "code: [Col(0), Col(1), Add, Neg, IConst(2), Mul] }"},
      {"((a))", "code: [Col(0)] }"},
      {"a+(b*(2-a))%3",
       "code: [Col(0), Col(1), IConst(2), Col(0), Sub, Mul, IConst(3), Mod, Add] }"},
      {" \t\r\n a \n+ 1 ", "code: [Col(0), IConst(1), Add] }"},
      {"r + ch + ts + e + a2",
       "code: [Col(2), Col(3), Add, Col(4), Add, Col(5), Add, Col(8), Add] }"},
      {"0007", "code: [IConst(7)] }"},
      {"9223372036854775807", "code: [IConst(9223372036854775807)] }"},
  };
  const RowType rt = columns();
  for (const Case& c : cases) {
    Result<Cubef> f = compile_cubef(c.text, rt);
    ASSERT_TRUE(f.has_value()) << c.text << ": " << f.error().display();
    EXPECT_EQ(code_of(*f), c.code) << c.text;
    // The text is kept exactly as given, including spaces and line breaks around it.
    EXPECT_EQ(f->expr, c.text);
  }
}

TEST(CubefTest, ErrorsNameTheTextAndTheFirstProblem) {
  struct Case {
    const char* text;
    CubefError kind;
    const char* root;
  };
  // Tag is reported where an operand or a closing parenthesis was needed, and Eof where a complete
  // expression is followed by more text. So "a b" fails with Eof but "(a b)" with Tag. Syntax
  // comes before names: "z + " is a syntax error although z is unknown too. In "t + z" the first
  // column in the text decides, so the type of t is reported. 9223372036854775808 is one above the
  // signed 64-bit range.
  const Case cases[] = {
      {"", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"   ", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"+1", CubefError::kSyntaxError, "Syntax error: error Tag at: +1"},
      {"2a", CubefError::kSyntaxError, "Syntax error: error Eof at: a"},
      {"a b", CubefError::kSyntaxError, "Syntax error: error Eof at: b"},
      {"a)", CubefError::kSyntaxError, "Syntax error: error Eof at: )"},
      {"(a))", CubefError::kSyntaxError, "Syntax error: error Eof at: )"},
      {"1_", CubefError::kSyntaxError, "Syntax error: error Eof at: _"},
      {"my_col", CubefError::kSyntaxError, "Syntax error: error Tag at: my_col"},
      {"a + my_col", CubefError::kSyntaxError, "Syntax error: error Tag at: my_col"},
      {"9223372036854775808", CubefError::kSyntaxError,
       "Syntax error: error Tag at: 9223372036854775808"},
      {"1 + 99999999999999999999", CubefError::kSyntaxError,
       "Syntax error: error Tag at: 99999999999999999999"},
      {"a+", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"a +  * b", CubefError::kSyntaxError, "Syntax error: error Tag at: * b"},
      {"-", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"- +a", CubefError::kSyntaxError, "Syntax error: error Tag at: +a"},
      {"(a+b", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"(a b)", CubefError::kSyntaxError, "Syntax error: error Tag at: b)"},
      {"((a) b)", CubefError::kSyntaxError, "Syntax error: error Tag at: b)"},
      {"a(b)", CubefError::kSyntaxError, "Syntax error: error Eof at: (b)"},
      {"z + ", CubefError::kSyntaxError, "Syntax error: error Tag at: "},
      {"z", CubefError::kUnknownColumn, "Unknown column: z"},
      {"A", CubefError::kUnknownColumn, "Unknown column: A"},
      {"a + b + zz * t", CubefError::kUnknownColumn, "Unknown column: zz"},
      {"t", CubefError::kUnsupportedType, "Unsupported column type: text"},
      {"f", CubefError::kUnsupportedType, "Unsupported column type: bool"},
      {"t + z", CubefError::kUnsupportedType, "Unsupported column type: text"},
  };
  const RowType rt = columns();
  for (const Case& c : cases) {
    Result<Cubef> f = compile_cubef(c.text, rt);
    ASSERT_FALSE(f.has_value()) << c.text;
    const Report& r = f.error();
    // The report has two levels: the outer frame quotes the whole text, and the root cause holds
    // the particular problem.
    ASSERT_EQ(r.frames().size(), 2u) << c.text;
    EXPECT_TRUE(r.outermost().is(SchemaError::kInvalidCubef));
    EXPECT_EQ(r.outermost().text, std::string("Invalid cubing function: ") + c.text);
    EXPECT_TRUE(r.root_cause().is(c.kind)) << c.text;
    EXPECT_EQ(r.root_cause().text, c.root) << c.text;
  }
}

// Two columns are called a, an i32 at position 0 and a u64 at position 10. The name resolves to
// position 0.
TEST(CubefTest, FirstColumnOfANameWins) {
  Result<Cubef> f = compile_cubef("a", columns());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, (std::vector<Instr>{{Op::kCol, 0}}));
}

// A parser that called itself for each level could exhaust the stack at 300,000 levels, so nesting
// has to be tracked without recursion.
TEST(CubefTest, DeepNestingNeedsNoCallStack) {
  constexpr std::size_t kDepth = 300'000;
  const RowType rt = columns();
  const std::string parens = std::string(kDepth, '(') + "a" + std::string(kDepth, ')');
  Result<Cubef> f = compile_cubef(parens, rt);
  ASSERT_TRUE(f.has_value());
  // Parentheses steer the order but emit nothing, so a single instruction remains.
  EXPECT_EQ(f->code, (std::vector<Instr>{{Op::kCol, 0}}));

  Result<Cubef> negs = compile_cubef(std::string(kDepth, '-') + "7", rt);
  ASSERT_TRUE(negs.has_value());
  // Each minus stays an instruction of its own: the constant 7 comes first and 300,000 Neg follow,
  // with no pairs cancelled out.
  EXPECT_EQ(negs->code.size(), kDepth + 1);
  EXPECT_EQ(negs->code.front(), (Instr{Op::kIConst, 7}));
  EXPECT_EQ(negs->code.back(), (Instr{Op::kNeg, 0}));

  Result<Cubef> open = compile_cubef(std::string(kDepth, '('), rt);
  ASSERT_FALSE(open.has_value());
  // Nothing is left of the text when the missing operand is noticed, so the message ends after
  // "at: ".
  EXPECT_EQ(open.error().root_cause().text, "Syntax error: error Tag at: ");
}

TEST(CubefTest, DebugStringQuotesTheKeptText) {
  Result<Cubef> f = compile_cubef("  a+1 ", columns());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->expr, "  a+1 ");
  EXPECT_EQ(debug_string(*f), "Cubef { expr: \"  a+1 \", code: [Col(0), IConst(1), Add] }");

  Cubef odd{{{Op::kIConst, -5}}, "\"q\"\\\n\t\r\x01\x7f"};
  EXPECT_EQ(debug_string(odd),
            "Cubef { expr: \"\\\"q\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\", code: [IConst(-5)] }");
}

}  // namespace
}  // namespace krul::schema
