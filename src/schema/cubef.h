// schema/cubef.h
//
// The cubing function of a table: a small integer expression over the
// table's columns that the server uses to place rows in its index. The
// driver checks the text against the row type, keeps it verbatim, and keeps
// a postfix instruction list beside it for inspection; it never evaluates it.
//
// Grammar (whitespace is space, tab, line feed, carriage return, skipped at
// the start and after every token):
//   expr    := operand (("+" | "-" | "*" | "/" | "%") operand)*
//   operand := "-" operand | digits | name | "(" expr ")"
// "*", "/", "%" bind tighter than "+", "-"; equal powers group to the left;
// the prefix "-" binds tightest. Digits are a signed 64-bit value without a
// sign of its own; a name is an ASCII letter then letters and digits, and may
// not be followed by "_". Parsing keeps its own operator stack, so deeply
// nested text cannot exhaust the call stack.
//
// Plain values; safe to share between threads.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "types/report.h"
#include "types/row_type.h"

namespace krul::schema {

enum class Op : std::uint8_t {
  kNeg = 0,     // top = -top
  kAdd = 1,     // pops right, pops left, pushes left + right
  kSub = 2,     // left - right
  kMul = 3,     // left * right
  kDiv = 4,     // left / right
  kMod = 5,     // left modulo right
  kIConst = 6,  // pushes the operand
  kCol = 7,     // pushes the value of column `operand` (0-based)
};
[[nodiscard]] std::string_view to_string(Op op);  // "Neg", "Add", ...

struct Instr {
  Op op = Op::kIConst;
  std::int64_t operand = 0;  // meaningful for kIConst and kCol only

  friend bool operator==(const Instr&, const Instr&) = default;
};

struct Cubef {
  std::vector<Instr> code;  // postfix order
  std::string expr;         // the text exactly as given, whitespace included

  friend bool operator==(const Cubef&, const Cubef&) = default;
};

// "Cubef { expr: "1", code: [IConst(1)] }".
[[nodiscard]] std::string debug_string(const Cubef& f);

enum class CubefError { kSyntaxError = 0, kUnknownColumn = 1, kUnsupportedType = 2 };
constexpr std::string_view error_set(CubefError) { return "CubefError"; }

inline constexpr std::string_view kSyntaxErrorText = "Syntax error: {}";
// The syntax error's description: "Tag" when no operand (or no closing
// parenthesis) could be read, "Eof" when a complete expression is followed
// by more text; then the unparsed rest of the text from that point.
inline constexpr std::string_view kSyntaxDetailText = "error {} at: {}";
inline constexpr std::string_view kUnknownColumnText = "Unknown column: {}";
inline constexpr std::string_view kUnsupportedTypeText = "Unsupported column type: {}";

[[nodiscard]] Report cubef_syntax_error(
    std::string_view kind, std::string_view rest,
    std::source_location where = std::source_location::current());
[[nodiscard]] Report unknown_column(std::string_view name,
                                    std::source_location where = std::source_location::current());
[[nodiscard]] Report unsupported_type(const LogicalType& type,
                                      std::source_location where = std::source_location::current());

// Compiles `text` against the columns of `rtype`. A column reference names
// the first column of that exact name; the column must hold numbers (an
// integer, unsigned, float or time scalar, or a change or range of one). On
// failure the report has two frames: SchemaError::kInvalidCubef carrying the
// text, then the CubefError that stopped compilation (the first one met,
// left to right; a syntax error is found before any column is looked up).
[[nodiscard]] Result<Cubef> compile_cubef(std::string_view text, const RowType& rtype);

}  // namespace krul::schema
