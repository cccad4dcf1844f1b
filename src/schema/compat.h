// schema/compat.h
//
// The records that mirror the stored form of a schema, the JSON document
// kept in the coordinator, written by to_json and used as pickled state
// (schema/stored_reader.h reads it, schema/stored_writer.h writes it), and
// the conversions between these records and a Schema.
//
// The stored form carries the cubing-function text, the weights, bucket and
// intree sizes, page height, bucket sort order and soft-delete flag back into
// a Schema; stripe sizes, "dbs", "sf_stripe_sz" and "sx_stripe_sz" are read
// and kept here only. Plain values that own all their parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "types/logical_type.h"
#include "types/report.h"

namespace krul::schema {

// The database tag every written document carries.
inline constexpr std::string_view kStoredDbs = "qx";

struct CompatColumn {
  std::string name;
  std::string type;  // a stored type name; any type string reads
  bool nullable = false;

  friend bool operator==(const CompatColumn&, const CompatColumn&) = default;
};

// The "options" object; members in the order they are written.
struct CompatLayout {
  std::string cubef;
  std::vector<double> weights;
  std::uint32_t bucket_size = 0;
  std::uint32_t intree_size = 0;
  std::uint32_t page_height = 0;
  std::uint32_t ix_stripe_sz = 0;   // inode_stripes.used
  std::uint32_t if_stripe_sz = 0;   // inode_stripes.free
  std::uint32_t pgx_stripe_sz = 0;  // pgnode_stripes.used
  std::uint32_t pgf_stripe_sz = 0;  // pgnode_stripes.free
  std::uint32_t bx_stripe_sz = 0;   // bucket_stripes.used
  std::uint32_t bf_stripe_sz = 0;   // bucket_stripes.free
  std::optional<std::vector<std::uint64_t>> bucket_sort_order;
  std::optional<std::uint32_t> sf_stripe_sz;  // never written
  std::optional<std::uint32_t> sx_stripe_sz;  // never written
  std::optional<bool> soft_delete;

  friend bool operator==(const CompatLayout&, const CompatLayout&) = default;
};

struct CompatSchema {
  std::string dbs;
  std::string name;
  std::vector<CompatColumn> cols;
  CompatLayout options;

  friend bool operator==(const CompatSchema&, const CompatSchema&) = default;
};

// The stored name of a column type: "int32", "uint8", "float64",
// "unixepoch", "timestamp", "timeperiod", "c" or "r" before the scalar's name
// for a change or a range ("cint32", "rtimestamp"). Types a schema cannot
// hold print in their canonical form.
[[nodiscard]] std::string stored_type_name(const LogicalType& t);

// The records of `s`: "dbs" is "qx", sf/sx stripe sizes absent.
[[nodiscard]] CompatSchema to_compat(const Schema& s);

// Builds a schema from the records, in this order, stopping at the first
// failure:
//   1. parse every column type (failure: CompatError::kInconvertibleSchema
//      over the TypeParseError);
//   2. lay out the row type named "name" (kInconvertibleSchema over the
//      RowTypeError when past 1024 columns or 65535 bytes);
//   3. Schema::make (kUnsupportedColumns, no further context);
//   4. to 6. set_cubef, set_weights, set_bucket_size (kInconvertibleSchema
//      over the setter's report);
//   7. intree size and page height;
//   8. bucket sort order when present (kInconvertibleSchema over
//      kInvalidSortColumn);
//   9. soft-delete flag when present.
// The result has the default stripe sizes whatever the records hold.
[[nodiscard]] Result<Schema> to_schema(const CompatSchema& c);

}  // namespace krul::schema
