/*
 * Builds schemas, guards changes to them and renders them as text. Creation funnels into make(),
 * which refuses a row type with unsupported columns and sizes the weights to match the rest. The
 * checked setters test their whole input against the row type or a fixed rule before assigning,
 * which is what leaves the schema untouched on failure. No setter replaces the row type, so column
 * indexes and weight counts accepted once stay valid.
 */
#include "schema/schema.h"

#include <fmt/format.h>

#include <cmath>

#include "types/debug_text.h"
#include "types/logical_type.h"

namespace krul::schema {
namespace {

// The compiled form of the default cubing function "1".
Cubef constant_one() { return Cubef{{Instr{Op::kIConst, 1}}, "1"}; }

// Doubled braces print as single ones: used 131072 and free 65536 give "StripeSizes { used:
// 131072, free: 65536 }".
void append_stripes(std::string& out, std::string_view field, const StripeSizes& s) {
  fmt::format_to(std::back_inserter(out), "{}: StripeSizes {{ used: {}, free: {} }}", field, s.used,
                 s.free);
}

}  // namespace

std::vector<UnsupportedColumn> find_unsupported_columns(const RowType& rtype) {
  std::vector<UnsupportedColumn> bad;
  for (std::size_t i = 0; i < rtype.num_columns(); ++i) {
    const Column& c = rtype.column(i);
    const LogicalType::Tag tag = c.type.tag();
    const bool fixed = tag == LogicalType::Tag::kScalar || tag == LogicalType::Tag::kScalarChange ||
                       tag == LogicalType::Tag::kScalarRange;
    std::optional<UnsupportedReason> reason;
    // The order matters: scalar_type() is asked only of the three fixed families, and a column
    // gets one reason even if several apply.
    if (!fixed) {
      reason = UnsupportedReason::kVarlen;
    } else if (c.type.scalar_type().kind == ScalarKind::kBool) {
      reason = UnsupportedReason::kBool;
    } else if (c.nullable) {
      reason = UnsupportedReason::kNullable;
    }
    if (reason) bad.push_back({i, c.name, c.type, *reason});
  }
  return bad;
}

// The function is set here because a default Cubef has no code and no text; the other members rely
// on their own initialisers.
Schema::Schema() : cubef_(constant_one()) {}

Result<Schema> Schema::make(RowType rtype) {
  const std::vector<UnsupportedColumn> bad = find_unsupported_columns(rtype);
  if (!bad.empty()) return std::unexpected(unsupported_columns(bad));
  Schema s;
  // The column count has to be read before rtype is moved from on the next line.
  s.weights_.assign(rtype.num_columns(), 1.0);
  s.rtype_ = std::move(rtype);
  return s;
}

Result<Schema> Schema::from_type_strings(
    std::string name, std::span<const std::pair<std::string, std::string>> columns) {
  std::vector<ColumnDef> defs;
  defs.reserve(columns.size());
  for (const auto& [col_name, type_string] : columns) {
    Result<LogicalType> type = parse_type(type_string);
    if (!type) return std::unexpected(std::move(type.error()));
    // The false marks the column non-nullable, so make() can still refuse it for its type but not
    // for nullability.
    defs.push_back({col_name, *type, false});
  }
  Result<RowType> rtype = RowType::make(std::move(name), defs);
  if (!rtype) return std::unexpected(std::move(rtype.error()));
  return make(std::move(*rtype));
}

Result<void> Schema::set_cubef(std::string_view text) {
  // Column operands in the compiled code are positions in rtype_, so the result belongs to this
  // row type.
  Result<Cubef> f = compile_cubef(text, rtype_);
  if (!f) return std::unexpected(invalid_cubef(std::move(f.error()), text));
  cubef_ = std::move(*f);
  return {};
}

Result<void> Schema::set_weights(std::span<const double> weights) {
  if (weights.size() != rtype_.num_columns()) return std::unexpected(wrong_num_weights());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Finiteness is tested first because NaN compares false with 0 and would pass the sign test;
    // minus infinity is therefore reported as non-finite. Zero is accepted and leaves the column
    // unindexed.
    if (!std::isfinite(weights[i])) return std::unexpected(non_finite_weight(i));
    if (weights[i] < 0) return std::unexpected(negative_weight(i));
  }
  weights_.assign(weights.begin(), weights.end());
  return {};
}

Result<void> Schema::set_bucket_size(std::uint32_t value) {
  // 4096 is 0x1000, so its multiples have the low twelve bits clear: 65536 passes, 65537 leaves 1
  // and fails, and 0 passes.
  if ((value & 0xFFFu) != 0) return std::unexpected(bucket_size_not_multiple_4k(value));
  bucket_size_ = value;
  return {};
}

Result<void> Schema::set_bucket_sort_order(std::vector<std::uint64_t> columns) {
  // Only the range is checked: repeated indexes are accepted, and an empty list is stored as a
  // present but empty order, distinct from none.
  for (std::uint64_t c : columns) {
    if (c >= rtype_.num_columns()) {
      return std::unexpected(invalid_sort_column(c, rtype_.num_columns()));
    }
  }
  bucket_sort_order_ = std::move(columns);
  return {};
}

std::vector<std::string> Schema::indexed_columns() const {
  std::vector<std::string> names;
  // The second bound keeps column(i) in range should the two lengths ever differ.
  for (std::size_t i = 0; i < weights_.size() && i < rtype_.num_columns(); ++i) {
    if (weights_[i] > 0) names.push_back(rtype_.column(i).name);
  }
  return names;
}

std::string debug_string(const Schema& s) {
  std::string out = "Schema { rtype: ";
  out += s.rtype().display();
  out += ", cubef: ";
  out += debug_string(s.cubef());
  out += ", weights: [";
  for (std::size_t i = 0; i < s.weights().size(); ++i) {
    if (i > 0) out += ", ";
    append_float(out, s.weights()[i]);
  }
  fmt::format_to(std::back_inserter(out), "], bucket_size: {}, intree_size: {}, page_height: {}, ",
                 s.bucket_size(), s.intree_size(), s.page_height());
  append_stripes(out, "bucket_stripes", s.bucket_stripes());
  out += ", ";
  append_stripes(out, "inode_stripes", s.inode_stripes());
  out += ", ";
  append_stripes(out, "pgnode_stripes", s.pgnode_stripes());
  out += ", bucket_sort_order: ";
  // An unset order prints None, an empty one Some([]).
  if (s.bucket_sort_order()) {
    fmt::format_to(std::back_inserter(out), "Some([{}])", fmt::join(*s.bucket_sort_order(), ", "));
  } else {
    out += "None";
  }
  out += ", soft_delete: ";
  // The outer test asks whether the flag was set, the inner one reads its value, so an explicit
  // false stays distinguishable from unset.
  if (s.soft_delete()) {
    out += *s.soft_delete() ? "Some(true)" : "Some(false)";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace krul::schema
