/*
 * Compares cell values, prints them for debugging and guards the creation of row views. Comparison
 * and printing both branch on the kind, so a new kind needs a look at each: comparison has a
 * default that would accept it silently, while printing would return an empty string.
 */
#include "types/cell_value.h"

#include <fmt/format.h>

#include <algorithm>

#include "types/debug_text.h"

namespace krul {

bool operator==(const CellValue& a, const CellValue& b) {
  // Values of different kinds are never equal, even when they hold the same number: Int(1) differs
  // from Uint(1).
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CellValue::Kind::kBytes:
      // Compares the contents, so equal bytes held at different addresses match.
      return std::ranges::equal(a.as_bytes(), b.as_bytes());
    case CellValue::Kind::kFloat:
      // Floating-point comparison, not a match of bit patterns: NaN is unequal to itself, and 0.0
      // equals -0.0.
      return a.as_float() == b.as_float();
    case CellValue::Kind::kFPair:
      return a.as_fpair() == b.as_fpair();
    case CellValue::Kind::kBool:
      return a.as_bool() == b.as_bool();
    default:
      // Both raw members take part, so a kind that lands here must set both the same way for equal
      // values.
      return a.a_ == b.a_ && a.b_ == b.b_;
  }
}

std::string to_string(const CellValue& v) {
  std::string out;
  // Float pairs go through append_float, so their numbers look the same as in a single Float. It
  // appends to the string, which is still empty when the switch calls it.
  auto pair = [&out](std::string_view name, double x, double y) {
    out += name;
    out += '(';
    append_float(out, x);
    out += ", ";
    append_float(out, y);
    out += ')';
  };
  switch (v.kind()) {
    case CellValue::Kind::kBytes:
      out = "Bytes(";
      append_byte_literal(out, v.as_bytes());
      out += ')';
      break;
    case CellValue::Kind::kNull:
      out = "Null";
      break;
    case CellValue::Kind::kBool:
      out = v.as_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case CellValue::Kind::kInt:
      out = fmt::format("Int({})", v.as_int());
      break;
    case CellValue::Kind::kUint:
      out = fmt::format("Uint({})", v.as_uint());
      break;
    case CellValue::Kind::kFloat:
      out = "Float(";
      append_float(out, v.as_float());
      out += ')';
      break;
    case CellValue::Kind::kIPair:
      out = fmt::format("IPair({}, {})", v.as_ipair().first, v.as_ipair().second);
      break;
    case CellValue::Kind::kUPair:
      out = fmt::format("UPair({}, {})", v.as_upair().first, v.as_upair().second);
      break;
    case CellValue::Kind::kFPair:
      pair("FPair", v.as_fpair().first, v.as_fpair().second);
      break;
  }
  return out;
}

std::optional<RowView> RowView::make(std::span<const std::uint8_t> bytes, const RowType& rtype) {
  // Rejects a buffer shorter than one row. An exact fit passes, and so does a longer buffer, which
  // is handed on whole and not trimmed to the row size.
  if (bytes.size() < rtype.row_size()) return std::nullopt;
  return RowView(bytes, rtype);
}

}  // namespace krul
