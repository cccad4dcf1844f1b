/*
 * Converts logical types to and from their text names, and builds them from numeric ids.
 * parse_type peels range, change and array markers off a string, looks the remaining name up in
 * kNames and rebuilds the type from the inside out, checking elements on the way. to_string writes
 * one spelling per type with suffixes only, although parsing also accepts aliases and prefixes.
 * type_from_id works separately, through blocks of consecutive ids and a switch. Bad input comes
 * back as a Report in the Result.
 */
#include "types/logical_type.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace krul {
namespace {

using Tag = LogicalType::Tag;

struct Name {
  std::string_view text;
  LogicalType type;
};

// Several spellings may share a type. No name here ends in "range", "change" or "[]" or starts
// with 'r' or 'c'; parse_type strips those before the lookup, so such a name could never be found.
constexpr std::array kNames = {
    Name{"bool", LogicalType::scalar(ScalarType::boolean())},
    Name{"i8", LogicalType::scalar(ScalarType::int_(8))},
    Name{"int8", LogicalType::scalar(ScalarType::int_(8))},
    Name{"i16", LogicalType::scalar(ScalarType::int_(16))},
    Name{"int16", LogicalType::scalar(ScalarType::int_(16))},
    Name{"i32", LogicalType::scalar(ScalarType::int_(32))},
    Name{"int32", LogicalType::scalar(ScalarType::int_(32))},
    Name{"i64", LogicalType::scalar(ScalarType::int_(64))},
    Name{"int64", LogicalType::scalar(ScalarType::int_(64))},
    Name{"u8", LogicalType::scalar(ScalarType::uint(8))},
    Name{"uint8", LogicalType::scalar(ScalarType::uint(8))},
    Name{"u16", LogicalType::scalar(ScalarType::uint(16))},
    Name{"uint16", LogicalType::scalar(ScalarType::uint(16))},
    Name{"u32", LogicalType::scalar(ScalarType::uint(32))},
    Name{"uint32", LogicalType::scalar(ScalarType::uint(32))},
    Name{"u64", LogicalType::scalar(ScalarType::uint(64))},
    Name{"uint64", LogicalType::scalar(ScalarType::uint(64))},
    Name{"f32", LogicalType::scalar(ScalarType::float_(32))},
    Name{"float32", LogicalType::scalar(ScalarType::float_(32))},
    Name{"f64", LogicalType::scalar(ScalarType::float_(64))},
    Name{"float64", LogicalType::scalar(ScalarType::float_(64))},
    Name{"epoch", LogicalType::scalar(ScalarType::epoch())},
    Name{"unixepoch", LogicalType::scalar(ScalarType::epoch())},
    Name{"ts", LogicalType::scalar(ScalarType::ts())},
    Name{"timestamp", LogicalType::scalar(ScalarType::ts())},
    Name{"tp", LogicalType::scalar(ScalarType::tp())},
    Name{"duration", LogicalType::scalar(ScalarType::tp())},
    Name{"timeperiod", LogicalType::scalar(ScalarType::tp())},
    Name{"text", LogicalType::text()},
    Name{"str", LogicalType::text()},
    Name{"varchar", LogicalType::text()},
    Name{"blob", LogicalType::blob()},
    Name{"bstr", LogicalType::blob()},
    Name{"geometry", LogicalType::geometry()},
    Name{"geography", LogicalType::geography()},
    Name{"point", LogicalType::geometric(GeoKind::kPoint)},
    Name{"line", LogicalType::geometric(GeoKind::kLine)},
    Name{"polygon", LogicalType::geometric(GeoKind::kPolygon)},
    Name{"mpoint", LogicalType::geometric(GeoKind::kMultiPoint)},
    Name{"mline", LogicalType::geometric(GeoKind::kMultiLine)},
    Name{"mpolygon", LogicalType::geometric(GeoKind::kMultiPolygon)},
    Name{"gpoint", LogicalType::geographic(GeoKind::kPoint)},
    Name{"gline", LogicalType::geographic(GeoKind::kLine)},
    Name{"gpolygon", LogicalType::geographic(GeoKind::kPolygon)},
    Name{"gmpoint", LogicalType::geographic(GeoKind::kMultiPoint)},
    Name{"gmline", LogicalType::geographic(GeoKind::kMultiLine)},
    Name{"gmpolygon", LogicalType::geographic(GeoKind::kMultiPolygon)},
};

// An exact, case-sensitive match: "int32" is found, "INT32" is not.
std::optional<LogicalType> lookup_name(std::string_view s) {
  for (const Name& n : kNames) {
    if (n.text == s) return n.type;
  }
  return std::nullopt;
}

// One peeled layer of a type string: the operation and the text of that
// level, which is what an element-rule failure reports.
enum class Op : std::uint8_t { kMultiRange, kRange, kChange, kArray };
// level views the string given to parse_type, so a layer must not outlive that text.
struct Layer {
  Op op;
  std::string_view level;
};

// Tells whether a range, multirange or change may be built on element. Only plain scalars qualify,
// so text, arrays and existing ranges are refused; timestamps may form ranges, but a change needs
// a numeric type. Arrays have no such rule, and parse_type does not ask for them.
bool wraps(Op op, const LogicalType& element) {
  if (element.tag() != Tag::kScalar) return false;
  const ScalarType s = element.scalar_type();
  return op == Op::kChange ? is_numeric(s) : (is_numeric(s) || is_timestamp(s));
}

// For every operation but kArray, wraps must have accepted element first, as its scalar type is
// read here. kArray leaves the switch and takes the final return.
LogicalType wrap(Op op, const LogicalType& element) {
  switch (op) {
    case Op::kMultiRange:
      return LogicalType::scalar_multi_range(element.scalar_type());
    case Op::kRange:
      return LogicalType::scalar_range(element.scalar_type());
    case Op::kChange:
      return LogicalType::scalar_change(element.scalar_type());
    case Op::kArray:
      break;
  }
  return LogicalType::array(element);
}

}  // namespace

std::string to_string(ScalarType s) {
  switch (s.kind) {
    case ScalarKind::kBool:
      return "bool";
    case ScalarKind::kInt:
      return fmt::format("i{}", s.width);
    case ScalarKind::kUint:
      return fmt::format("u{}", s.width);
    case ScalarKind::kFloat:
      return fmt::format("f{}", s.width);
    case ScalarKind::kTimestamp:
      // Both timestamp types share one kind, and is_float alone tells "ts" from "epoch".
      return s.is_float ? "ts" : "epoch";
    case ScalarKind::kTimePeriod:
      return "tp";
  }
  // Reached only when kind holds no listed enumerator.
  return "?";
}

std::string_view to_string(GeoKind k) {
  switch (k) {
    case GeoKind::kPoint:
      return "point";
    case GeoKind::kLine:
      return "line";
    case GeoKind::kPolygon:
      return "polygon";
    case GeoKind::kMultiPoint:
      return "mpoint";
    case GeoKind::kMultiLine:
      return "mline";
    case GeoKind::kMultiPolygon:
      return "mpolygon";
  }
  return "?";
}

std::string to_string(const LogicalType& t) {
  // The array layers are set aside here and written back as "[]" at the end, so nested arrays need
  // no recursion: an i32 array of depth 2 gives "i32[][]".
  const LogicalType base = t.innermost();
  std::string out;
  switch (base.tag()) {
    case Tag::kScalar:
      out = to_string(base.scalar_type());
      break;
    case Tag::kText:
      out = "text";
      break;
    case Tag::kBlob:
      out = "blob";
      break;
    case Tag::kScalarChange:
      out = to_string(base.scalar_type()) + "change";
      break;
    case Tag::kScalarRange:
      out = to_string(base.scalar_type()) + "range";
      break;
    case Tag::kScalarMultiRange:
      out = to_string(base.scalar_type()) + "multirange";
      break;
    case Tag::kGeometry:
      out = "geometry";
      break;
    case Tag::kGeography:
      out = "geography";
      break;
    case Tag::kGeometric:
      out = to_string(base.geo_kind());
      break;
    case Tag::kGeographic:
      // Geographic names are the geometric ones with a "g" in front, so "mpoint" becomes
      // "gmpoint", the spelling kNames holds.
      out = "g";
      out += to_string(base.geo_kind());
      break;
    case Tag::kArray:  // innermost() is never an array
      break;
  }
  out.reserve(out.size() + 2 * t.array_depth());
  for (std::size_t i = 0; i < t.array_depth(); ++i) out += "[]";
  return out;
}

// part is the piece that failed, which may be shorter than the string being parsed. fmt::runtime
// defers the format check to run time, so the placeholders in the message constant must be kept in
// step with the argument by hand.
Report invalid_type_string(std::string_view part, std::source_location where) {
  return Report::make(TypeParseError::kInvalidTypeString,
                      fmt::format(fmt::runtime(kInvalidTypeStringText), part), where);
}

Report unknown_type_id(std::uint32_t id, std::source_location where) {
  return Report::make(TypeIdError::kUnknownTypeId,
                      fmt::format(fmt::runtime(kUnknownTypeIdText), id), where);
}

// The checks of each level are made in a fixed order: the suffixes
// "multirange", "range", "change" and "[]", then the prefixes "r" and "c",
// then the names. The layers are peeled outermost first and applied
// innermost first, so a type string of any length parses without recursion.
Result<LogicalType> parse_type(std::string_view s) {
  std::vector<Layer> layers;
  std::string_view rest = s;
  for (;;) {
    // Saved before stripping, so an error can quote this level with its own marker still attached.
    const std::string_view level = rest;
    // Must come before "range", which also matches here: "i32multirange" would otherwise shrink to
    // "i32multi", which is no name.
    if (rest.ends_with("multirange")) {
      layers.push_back({Op::kMultiRange, level});
      rest.remove_suffix(10);
    } else if (rest.ends_with("range")) {
      layers.push_back({Op::kRange, level});
      rest.remove_suffix(5);
    } else if (rest.ends_with("change")) {
      layers.push_back({Op::kChange, level});
      rest.remove_suffix(6);
    } else if (rest.ends_with("[]")) {
      layers.push_back({Op::kArray, level});
      rest.remove_suffix(2);
    } else if (rest.starts_with('r')) {
      // Prefixes are tried only once no suffix is left, so they bind tighter: "ri32[]" is an array
      // of i32 ranges, not a range of arrays.
      layers.push_back({Op::kRange, level});
      rest.remove_prefix(1);
    } else if (rest.starts_with('c')) {
      layers.push_back({Op::kChange, level});
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  // The remainder may be empty, as for a lone "range"; the lookup then fails and the report quotes
  // an empty part.
  std::optional<LogicalType> t = lookup_name(rest);
  if (!t) return std::unexpected(invalid_type_string(rest));
  // Layers were stored outermost first, so going backwards starts next to the name. "textrange[]"
  // finds text, then fails at the range layer and reports "textrange" without reaching the array.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (it->op != Op::kArray && !wraps(it->op, *t)) {
      return std::unexpected(invalid_type_string(it->level));
    }
    t = wrap(it->op, *t);
  }
  return *t;
}

Result<LogicalType> type_from_id(std::uint32_t id) {
  // Ids 1 to 10, and the ranges and changes built on them, follow this order.
  static constexpr std::array<ScalarType, 10> kNumeric = {
      ScalarType::int_(8),    ScalarType::uint(8),    ScalarType::int_(16), ScalarType::uint(16),
      ScalarType::int_(32),   ScalarType::uint(32),   ScalarType::int_(64), ScalarType::uint(64),
      ScalarType::float_(32), ScalarType::float_(64),
  };
  if (id == 0) return LogicalType::scalar(ScalarType::boolean());
  // The offset into kNumeric is the id less the first id of its block: id 5 reads index 4 and
  // gives i32.
  if (id >= 1 && id <= 10) return LogicalType::scalar(kNumeric[id - 1]);
  // The same order shifted by 12, so id 16 is the i32 range and id 21 the f64 range.
  if (id >= 12 && id <= 21) return LogicalType::scalar_range(kNumeric[id - 12]);
  // Shifted by 42: id 46 is the i32 change.
  if (id >= 42 && id <= 51) return LogicalType::scalar_change(kNumeric[id - 42]);
  // The cast relies on GeoKind numbering its six shapes from 0 to 5 in id order; reordering that
  // enum would silently change what ids 81 to 86 and 91 to 96 mean.
  if (id >= 81 && id <= 86) return LogicalType::geometric(static_cast<GeoKind>(id - 81));
  if (id >= 91 && id <= 96) return LogicalType::geographic(static_cast<GeoKind>(id - 91));
  // Single ids outside the regular blocks. No id here gives an array, a multirange, or the general
  // geometry and geography types; those come from parse_type.
  switch (id) {
    case 30:
      return LogicalType::scalar(ScalarType::ts());
    case 31:
      return LogicalType::scalar(ScalarType::tp());
    case 32:
      return LogicalType::scalar_range(ScalarType::ts());
    case 34:
      return LogicalType::scalar(ScalarType::epoch());
    case 35:
      return LogicalType::scalar_range(ScalarType::epoch());
    case 100:
      return LogicalType::text();
    case 101:
      return LogicalType::blob();
    default:
      // Gaps between the blocks, such as 11 and 33, end here as well as ids above 101.
      return std::unexpected(unknown_type_id(id));
  }
}

}  // namespace krul
