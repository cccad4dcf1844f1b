// schema/errors.h
//
// The error sets of table schemas and their message texts: SchemaError for
// values that break a schema rule, CompatError for converting between a
// schema and its stored form, and the unsupported-column record that
// CompatError::kUnsupportedColumns lists. Each kind has a named constructor
// that makes its one-frame report (or adds its frame in front of another).
// Plain values; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "types/logical_type.h"
#include "types/report.h"

namespace krul::schema {

enum class SchemaError {
  kBucketSizeNotMultiple4K = 0,
  kWrongNumWeights = 1,
  kNegativeWeight = 2,
  kInvalidCubef = 3,
  // A bucket sort order index at or beyond the column count.
  kInvalidSortColumn = 4,
  // NaN or an infinity: the stored form cannot hold it.
  kNonFiniteWeight = 5,
};
constexpr std::string_view error_set(SchemaError) { return "SchemaError"; }

inline constexpr std::string_view kBucketSizeNotMultiple4KText =
    "Bucket size not a multiple of 4096: {}";
inline constexpr std::string_view kWrongNumWeightsText = "Wrong number of weights";
inline constexpr std::string_view kNegativeWeightText = "Negative weight for column {}";
inline constexpr std::string_view kNonFiniteWeightText = "Non-finite weight for column {}";
inline constexpr std::string_view kInvalidCubefText = "Invalid cubing function: {}";
inline constexpr std::string_view kInvalidSortColumnText =
    "Bucket sort order index {} out of range for {} columns";

[[nodiscard]] Report bucket_size_not_multiple_4k(
    std::uint32_t value, std::source_location where = std::source_location::current());
[[nodiscard]] Report wrong_num_weights(
    std::source_location where = std::source_location::current());
// `column` is 0-based.
[[nodiscard]] Report negative_weight(std::size_t column,
                                     std::source_location where = std::source_location::current());
// `column` is 0-based.
[[nodiscard]] Report non_finite_weight(
    std::size_t column, std::source_location where = std::source_location::current());
[[nodiscard]] Report invalid_sort_column(
    std::uint64_t index, std::size_t num_columns,
    std::source_location where = std::source_location::current());
// Puts an InvalidCubef frame carrying `text` verbatim in front of `cause`.
[[nodiscard]] Report invalid_cubef(Report cause, std::string_view text,
                                   std::source_location where = std::source_location::current());

// Why a column cannot be part of a table.
enum class UnsupportedReason { kBool, kNullable, kVarlen };
[[nodiscard]] std::string_view to_string(UnsupportedReason r);  // "boolean", ...

struct UnsupportedColumn {
  std::size_t position = 0;  // 0-based; messages show it 1-based
  std::string name;
  LogicalType type;
  UnsupportedReason reason = UnsupportedReason::kVarlen;

  friend bool operator==(const UnsupportedColumn&, const UnsupportedColumn&) = default;
};

enum class CompatError {
  kUnsupportedColumns = 0,
  kInvalidFile = 1,
  kInvalidLayout = 2,
  kInconvertibleSchema = 3,
  kUnparsableJson = 4,
};
constexpr std::string_view error_set(CompatError) { return "CompatError"; }

inline constexpr std::string_view kUnsupportedColumnsText =
    "Unsupported column types for KRUL tables: {}";
inline constexpr std::string_view kUnsupportedColumnText = "col {}: {} {} => reason: {}";
inline constexpr std::string_view kInvalidFileText = "Invalid schema file: {}";
inline constexpr std::string_view kInvalidLayoutText = "Invalid schema layout";
inline constexpr std::string_view kInconvertibleSchemaText = "Inconvertible original schema";
inline constexpr std::string_view kUnparsableJsonText = "Unparsable JSON string";

// REQUIRES: `columns` is not empty.
[[nodiscard]] Report unsupported_columns(
    std::span<const UnsupportedColumn> columns,
    std::source_location where = std::source_location::current());
// The three below put their frame in front of `cause`.
[[nodiscard]] Report invalid_file(Report cause, std::string_view file,
                                  std::source_location where = std::source_location::current());
[[nodiscard]] Report inconvertible_schema(
    Report cause, std::source_location where = std::source_location::current());
[[nodiscard]] Report unparsable_json(Report cause,
                                     std::source_location where = std::source_location::current());
[[nodiscard]] Report invalid_layout(std::source_location where = std::source_location::current());

}  // namespace krul::schema
