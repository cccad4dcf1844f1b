// schema/schema.h
//
// A table schema: the table's columns (a RowType that also carries the table
// name), its cubing function, one weight per column (a column is indexed
// when its weight is greater than 0) and the storage parameters the server
// uses when it creates the table. The driver keeps the storage parameters,
// checks the ones that have rules, and hands them on in the stored form
// (schema/stored_writer.h).
//
// A Schema is a plain value that owns all its parts; copies are deep. Every
// setter either succeeds or leaves the schema exactly as it was. Const
// members may run in parallel; setters need outside synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/cubef.h"
#include "schema/errors.h"
#include "types/report.h"
#include "types/row_type.h"

namespace krul::schema {

struct StripeSizes {
  std::uint32_t used = 0;
  std::uint32_t free = 0;

  friend bool operator==(const StripeSizes&, const StripeSizes&) = default;
};

inline constexpr std::uint32_t kDefaultBucketSize = 65536;
inline constexpr std::uint32_t kDefaultIntreeSize = 1024;
inline constexpr std::uint32_t kDefaultPageHeight = 8;
inline constexpr StripeSizes kDefaultBucketStripes{134217728, 1048576};
inline constexpr StripeSizes kDefaultInodeStripes{131072, 65536};
inline constexpr StripeSizes kDefaultPgnodeStripes{134217728, 1048576};

// The columns of `rtype` that a table cannot hold, in column order: only
// non-nullable plain scalars other than "bool", and changes and ranges of
// scalars, are allowed. A "bool" column reports kBool even when nullable; a
// column of another family reports kVarlen even when nullable.
[[nodiscard]] std::vector<UnsupportedColumn> find_unsupported_columns(const RowType& rtype);

class Schema {
 public:
  // The schema of a table without columns and with an empty name, with all
  // defaults; what make(RowType()) gives.
  Schema();

  // A schema with the defaults over `rtype` (kept unchanged, name included):
  // cubing function "1", weight 1.0 for every column, the default storage
  // parameters, no bucket sort order, no soft-delete flag. Fails with one
  // CompatError::kUnsupportedColumns frame listing every unsupported column.
  [[nodiscard]] static Result<Schema> make(RowType rtype);

  // Parses the (column name, type string) pairs in order, builds the row type
  // named `name` with every column non-nullable, then make(). Fails with the
  // first type string's TypeParseError, the row type's RowTypeError (more
  // than 1024 columns, a row of more than 65535 bytes) or make()'s error.
  [[nodiscard]] static Result<Schema> from_type_strings(
      std::string name, std::span<const std::pair<std::string, std::string>> columns);

  [[nodiscard]] const RowType& rtype() const { return rtype_; }
  [[nodiscard]] const std::string& name() const { return rtype_.name(); }
  [[nodiscard]] const Cubef& cubef() const { return cubef_; }
  [[nodiscard]] const std::vector<double>& weights() const { return weights_; }
  [[nodiscard]] std::uint32_t bucket_size() const { return bucket_size_; }
  [[nodiscard]] std::uint32_t intree_size() const { return intree_size_; }
  [[nodiscard]] std::uint32_t page_height() const { return page_height_; }
  [[nodiscard]] const StripeSizes& bucket_stripes() const { return bucket_stripes_; }
  [[nodiscard]] const StripeSizes& inode_stripes() const { return inode_stripes_; }
  [[nodiscard]] const StripeSizes& pgnode_stripes() const { return pgnode_stripes_; }
  [[nodiscard]] const std::optional<std::vector<std::uint64_t>>& bucket_sort_order() const {
    return bucket_sort_order_;
  }
  [[nodiscard]] std::optional<bool> soft_delete() const { return soft_delete_; }

  // Compiles `text` against the row type. On failure the compiler's report
  // gets another SchemaError::kInvalidCubef frame in front, so its display is
  // "Invalid cubing function: {text} - {compiler's message}".
  [[nodiscard]] Result<void> set_cubef(std::string_view text);
  // Fails with kWrongNumWeights when the count differs from the column
  // count, else at the first weight that is NaN or infinite
  // (kNonFiniteWeight: the stored form cannot hold it, and a table whose
  // stored schema cannot be read is lost to every session) or below 0
  // (kNegativeWeight).
  [[nodiscard]] Result<void> set_weights(std::span<const double> weights);
  // Fails with kBucketSizeNotMultiple4K unless the low twelve bits are zero.
  [[nodiscard]] Result<void> set_bucket_size(std::uint32_t value);
  void set_intree_size(std::uint32_t value) { intree_size_ = value; }
  void set_page_height(std::uint32_t value) { page_height_ = value; }
  // Fails with kInvalidSortColumn at the first index that names no column.
  [[nodiscard]] Result<void> set_bucket_sort_order(std::vector<std::uint64_t> columns);
  void set_soft_delete(bool value) { soft_delete_ = value; }

  // Names of the columns whose weight is greater than 0, in column order.
  [[nodiscard]] std::vector<std::string> indexed_columns() const;

  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  RowType rtype_;
  Cubef cubef_;
  std::vector<double> weights_;
  std::uint32_t bucket_size_ = kDefaultBucketSize;
  std::uint32_t intree_size_ = kDefaultIntreeSize;
  std::uint32_t page_height_ = kDefaultPageHeight;
  StripeSizes bucket_stripes_ = kDefaultBucketStripes;
  StripeSizes inode_stripes_ = kDefaultInodeStripes;
  StripeSizes pgnode_stripes_ = kDefaultPgnodeStripes;
  std::optional<std::vector<std::uint64_t>> bucket_sort_order_;
  std::optional<bool> soft_delete_;
};

// The debug rendering, also the Python repr: "Schema { rtype: t@4(x i32),
// cubef: Cubef { expr: "1", code: [IConst(1)] }, weights: [1.0], ... }" with
// the eleven fields in declaration order.
[[nodiscard]] std::string debug_string(const Schema& s);

}  // namespace krul::schema
