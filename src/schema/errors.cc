/*
 * Turns each schema rule violation or stored-form failure into a Report whose message is filled in
 * from the text constants of the header. Functions that detect a fault themselves start a new
 * report with Report::make; those that take a cause move it in and add one more frame in front, so
 * the original reason stays readable behind the broader one. Nothing is kept between calls.
 */
#include "schema/errors.h"

#include <fmt/format.h>

#include <utility>

namespace krul::schema {

// The text is a named constant passed through fmt::runtime, so its placeholders are not checked at
// compile time: a text that asks for more arguments than are given here makes fmt throw when the
// error is reported.
Report bucket_size_not_multiple_4k(std::uint32_t value, std::source_location where) {
  return Report::make(SchemaError::kBucketSizeNotMultiple4K,
                      fmt::format(fmt::runtime(kBucketSizeNotMultiple4KText), value), where);
}

Report wrong_num_weights(std::source_location where) {
  return Report::make(SchemaError::kWrongNumWeights, std::string(kWrongNumWeightsText), where);
}

// The index is printed as given, so the first column appears as 0, unlike in
// unsupported_columns(), which counts from 1.
Report negative_weight(std::size_t column, std::source_location where) {
  return Report::make(SchemaError::kNegativeWeight,
                      fmt::format(fmt::runtime(kNegativeWeightText), column), where);
}

Report non_finite_weight(std::size_t column, std::source_location where) {
  return Report::make(SchemaError::kNonFiniteWeight,
                      fmt::format(fmt::runtime(kNonFiniteWeightText), column), where);
}

Report invalid_sort_column(std::uint64_t index, std::size_t num_columns,
                           std::source_location where) {
  return Report::make(SchemaError::kInvalidSortColumn,
                      fmt::format(fmt::runtime(kInvalidSortColumnText), index, num_columns), where);
}

// The text goes in as an argument and not as part of the format, so braces inside it are copied
// literally.
Report invalid_cubef(Report cause, std::string_view text, std::source_location where) {
  return std::move(cause).context(SchemaError::kInvalidCubef,
                                  fmt::format(fmt::runtime(kInvalidCubefText), text), where);
}

std::string_view to_string(UnsupportedReason r) {
  switch (r) {
    case UnsupportedReason::kBool:
      return "boolean";
    case UnsupportedReason::kNullable:
      return "nullable";
    case UnsupportedReason::kVarlen:
      return "variable-length";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "variable-length";
}

// Joins all entries into one message, so a caller sees every bad column at once; position 0 is
// shown as "col 1".
Report unsupported_columns(std::span<const UnsupportedColumn> columns, std::source_location where) {
  std::string list;
  for (const UnsupportedColumn& c : columns) {
    if (!list.empty()) list += ", ";
    fmt::format_to(std::back_inserter(list), fmt::runtime(kUnsupportedColumnText), c.position + 1,
                   c.name, to_string(c.type), to_string(c.reason));
  }
  return Report::make(CompatError::kUnsupportedColumns,
                      fmt::format(fmt::runtime(kUnsupportedColumnsText), list), where);
}

Report invalid_file(Report cause, std::string_view file, std::source_location where) {
  return std::move(cause).context(CompatError::kInvalidFile,
                                  fmt::format(fmt::runtime(kInvalidFileText), file), where);
}

Report inconvertible_schema(Report cause, std::source_location where) {
  return std::move(cause).context(CompatError::kInconvertibleSchema,
                                  std::string(kInconvertibleSchemaText), where);
}

Report unparsable_json(Report cause, std::source_location where) {
  return std::move(cause).context(CompatError::kUnparsableJson, std::string(kUnparsableJsonText),
                                  where);
}

Report invalid_layout(std::source_location where) {
  return Report::make(CompatError::kInvalidLayout, std::string(kInvalidLayoutText), where);
}

}  // namespace krul::schema
