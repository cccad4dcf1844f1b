/*
 * Lays out the fixed part of a row from a list of column definitions. RowType::make() places the
 * slots one after another in column order, with sizes taken from physical(), and hands their sum
 * to layout_row_size(), which adds the bitmap, rounds up and enforces the size limit. The first
 * failure is returned as a Report, so a partly filled RowType never reaches the caller.
 */
#include "types/row_type.h"

#include <utility>

namespace krul {
namespace {

bool stored_fixed(LogicalType::Tag tag) {
  return tag == LogicalType::Tag::kScalar || tag == LogicalType::Tag::kScalarChange ||
         tag == LogicalType::Tag::kScalarRange;
}

}  // namespace

Report too_many_columns(std::size_t count, std::source_location where) {
  return Report::make(RowTypeError::kTooManyColumns,
                      fmt::format(fmt::runtime(kTooManyColumnsText), count, RowType::kMaxNumCols),
                      where);
}

Report row_too_large(std::uint64_t row_size, std::source_location where) {
  return Report::make(RowTypeError::kRowTooLarge,
                      fmt::format(fmt::runtime(kRowTooLargeText), row_size, RowType::kMaxRowSize),
                      where);
}

Result<std::uint16_t> RowType::layout_row_size(std::uint64_t unaligned_size,
                                               std::size_t num_columns, bool any_nullable) {
  // One nullable column is enough to give every column a bit: 8 columns take 1 byte, 9 take 2.
  const std::uint64_t bitmap = any_nullable ? num_columns / 8 + (num_columns % 8 != 0 ? 1 : 0) : 0;
  std::uint64_t size = unaligned_size + bitmap;
  size = (size + kAlignment - 1) / kAlignment * kAlignment;
  // The limit is tested on the 64-bit size, before the cast narrows it, and the error reports the
  // size with bitmap and padding included.
  if (size > kMaxRowSize) return std::unexpected(row_too_large(size));
  return static_cast<std::uint16_t>(size);
}

Result<RowType> RowType::make(std::string name, std::span<const ColumnDef> columns) {
  if (columns.size() > kMaxNumCols) return std::unexpected(too_many_columns(columns.size()));
  RowType rt;
  rt.name_ = std::move(name);
  rt.columns_.reserve(columns.size());
  // At most 1024 slots of at most 16 bytes: the running offset fits in 16
  // bits long before any limit is reached.
  std::uint64_t offset = 0;
  for (const ColumnDef& def : columns) {
    Result<PhysicalType> phys = physical(def.type);
    if (!phys) return std::unexpected(std::move(phys.error()));
    const std::uint16_t size = phys->size();
    // Slots are packed with no gaps: columns i32, bool, f64 get offsets 0, 4 and 5 and leave the
    // running offset at 13.
    rt.columns_.push_back(
        Column{def.type, def.name, static_cast<std::uint16_t>(offset), size, def.nullable, *phys});
    offset += size;
    rt.any_nullable_ = rt.any_nullable_ || def.nullable;
    rt.is_varlen_ = rt.is_varlen_ || !stored_fixed(def.type.tag());
  }
  Result<std::uint16_t> row_size = layout_row_size(offset, columns.size(), rt.any_nullable_);
  if (!row_size) return std::unexpected(std::move(row_size.error()));
  rt.row_size_ = *row_size;
  rt.unaligned_size_ = static_cast<std::uint16_t>(offset);
  return rt;
}

std::string RowType::display() const {
  std::string out = fmt::format("{}@{}(", name_, kAlignment);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ", ";
    out += columns_[i].name;
    out += ' ';
    out += to_string(columns_[i].type);
    // The printed type carries no nullable mark, so it is added from the column's own flag.
    if (columns_[i].nullable) out += '?';
  }
  out += ')';
  return out;
}

}  // namespace krul
