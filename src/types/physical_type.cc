/*
 * Maps a logical type to the kind and width of its slot. physical() strips the arrays, has
 * layout() check the innermost element, then answers Varlen for an array and the element's own
 * layout otherwise. layout() applies the width and element rules before it asks scalar_layout() or
 * pair_layout(), which copy the width without checking it. A broken rule travels up as an empty
 * optional, which physical() turns into a Report naming the full type.
 */
#include "types/physical_type.h"

#include <optional>

namespace krul {
namespace {

using Kind = PhysicalType::Kind;
using Tag = LogicalType::Tag;

bool int_width(std::uint8_t w) { return w == 8 || w == 16 || w == 32 || w == 64; }
bool float_width(std::uint8_t w) { return w == 32 || w == 64; }

bool valid_scalar(ScalarType s) {
  switch (s.kind) {
    case ScalarKind::kBool:
      return true;
    case ScalarKind::kInt:
    case ScalarKind::kUint:
      return int_width(s.width);
    case ScalarKind::kFloat:
      return float_width(s.width);
    case ScalarKind::kTimestamp:
    case ScalarKind::kTimePeriod:
      // The float flag picks the rule: a width of 16 passes without the flag and fails with it.
      return s.is_float ? float_width(s.width) : int_width(s.width);
  }
  return false;
}

// The scalar stored alone: Bool, Int w, Uint w or Float w.
std::optional<PhysicalType> scalar_layout(ScalarType s) {
  switch (s.kind) {
    case ScalarKind::kBool:
      return PhysicalType{Kind::kBool, 0};
    case ScalarKind::kInt:
      return PhysicalType{Kind::kInt, s.width};
    case ScalarKind::kUint:
      return PhysicalType{Kind::kUint, s.width};
    case ScalarKind::kFloat:
      return PhysicalType{Kind::kFloat, s.width};
    case ScalarKind::kTimestamp:
      return PhysicalType{s.is_float ? Kind::kFloat : Kind::kUint, s.width};
    case ScalarKind::kTimePeriod:
      if (s.is_float) return PhysicalType{Kind::kFloat, s.width};
      return std::nullopt;
  }
  return std::nullopt;
}

// The pair of a range or change: the element's single layout, doubled.
std::optional<PhysicalType> pair_layout(ScalarType s) {
  // Going through the single layout pairs timestamps by how they are stored: a range of ts becomes
  // FPair 64 with a 16-byte slot, a range of epoch becomes UPair 32 with 8 bytes.
  const std::optional<PhysicalType> one = scalar_layout(s);
  if (!one) return std::nullopt;
  switch (one->kind) {
    case Kind::kInt:
      return PhysicalType{Kind::kIPair, s.width};
    case Kind::kUint:
      return PhysicalType{Kind::kUPair, s.width};
    case Kind::kFloat:
      return PhysicalType{Kind::kFPair, s.width};
    // Bool is the one kind from scalar_layout() that ends here; it has no pair form.
    default:
      return std::nullopt;
  }
}

bool range_element(ScalarType s) { return is_numeric(s) || is_timestamp(s); }

// The layout of a type that is not an array, or nothing when it breaks a rule.
std::optional<PhysicalType> layout(const LogicalType& t) {
  switch (t.tag()) {
    case Tag::kScalar:
      if (!valid_scalar(t.scalar_type())) return std::nullopt;
      return scalar_layout(t.scalar_type());
    case Tag::kScalarChange:
      // The numeric test is needed because pair_layout() accepts timestamps: without it a change
      // of ts would get an FPair.
      if (!valid_scalar(t.scalar_type()) || !is_numeric(t.scalar_type())) return std::nullopt;
      return pair_layout(t.scalar_type());
    case Tag::kScalarRange:
      if (!valid_scalar(t.scalar_type()) || !range_element(t.scalar_type())) return std::nullopt;
      return pair_layout(t.scalar_type());
    case Tag::kScalarMultiRange:
      // The slot is Varlen whatever the element, so nothing after this test would reject a
      // multirange of bool or of a bad width.
      if (!valid_scalar(t.scalar_type()) || !range_element(t.scalar_type())) return std::nullopt;
      return PhysicalType{Kind::kVarlen, 0};
    case Tag::kGeometric:
    case Tag::kGeographic:
      // A point is held in the slot itself as two 64-bit floats, 16 bytes; the other shapes take a
      // Varlen slot.
      if (t.geo_kind() == GeoKind::kPoint) return PhysicalType{Kind::kFPair, 64};
      return PhysicalType{Kind::kVarlen, 0};
    case Tag::kText:
    case Tag::kBlob:
    case Tag::kGeometry:
    case Tag::kGeography:
      return PhysicalType{Kind::kVarlen, 0};
    case Tag::kArray:
      break;
  }
  return std::nullopt;
}

}  // namespace

Report no_layout(const LogicalType& t, std::source_location where) {
  return Report::make(PhysicalTypeError::kNoLayout,
                      fmt::format(fmt::runtime(kNoLayoutText), to_string(t)), where);
}

Result<PhysicalType> physical(const LogicalType& t) {
  // An array is stored as a variable-length value whatever its element, but
  // the element must still be a valid type.
  const std::optional<PhysicalType> inner = layout(t.innermost());
  if (!inner) return std::unexpected(no_layout(t));
  if (t.array_depth() > 0) return PhysicalType{Kind::kVarlen, 0};
  return *inner;
}

std::string_view to_string(PhysicalType::Kind k) {
  switch (k) {
    case Kind::kBool:
      return "Bool";
    case Kind::kVarlen:
      return "Varlen";
    case Kind::kInt:
      return "Int";
    case Kind::kUint:
      return "Uint";
    case Kind::kFloat:
      return "Float";
    case Kind::kIPair:
      return "IPair";
    case Kind::kUPair:
      return "UPair";
    case Kind::kFPair:
      return "FPair";
  }
  return "?";
}

}  // namespace krul
