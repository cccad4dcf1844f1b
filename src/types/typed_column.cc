/*
 * Validates a typed read of one column over a run of rows, then works out where its slots lie.
 * Arguments are checked before anything is indexed with them, and the first failure returns an
 * error carrying the caller's source location. No cell is read here: read_typed_column takes the
 * returned ColumnSlots and does the loads.
 */
#include "types/typed_column.h"

#include <fmt/format.h>

#include <string>

namespace krul {
namespace {

// "i32", "u8", "f64", "bool", "i16 pair": how a caller's T is named in texts.
std::string slot_name(PhysicalType::Kind kind, std::size_t size) {
  using Kind = PhysicalType::Kind;
  switch (kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return fmt::format("i{}", size * 8);
    case Kind::kUint:
      return fmt::format("u{}", size * 8);
    case Kind::kFloat:
      return fmt::format("f{}", size * 8);
    case Kind::kIPair:
      // A pair's size covers both halves, so each half has size * 4 bits: 8 bytes give "i32 pair".
      return fmt::format("i{} pair", size * 4);
    case Kind::kUPair:
      return fmt::format("u{} pair", size * 4);
    case Kind::kFPair:
      return fmt::format("f{} pair", size * 4);
    case Kind::kVarlen:
      break;
  }
  return "bytes";
}

Report invalid(std::string text, std::source_location where) {
  return Report::make(GenericError::kInvalidInput, std::move(text), where);
}

}  // namespace

Result<ColumnSlots> column_slots(const Rows& rows, std::size_t part, std::size_t col,
                                 std::size_t first, std::size_t count, PhysicalType::Kind kind,
                                 std::size_t size, std::size_t valid_size,
                                 std::source_location where) {
  const RowType& rtype = rows.rtype();
  if (part >= rows.num_parts()) {
    return std::unexpected(
        invalid(fmt::format("no part {} in rows of {} parts", part, rows.num_parts()), where));
  }
  if (col >= rtype.num_columns()) {
    return std::unexpected(invalid(
        fmt::format("no column {} in rows of {} columns", col, rtype.num_columns()), where));
  }
  const RowsBuffer& buffer = rows.buffers()[part];
  const std::size_t n = buffer.num_rows();
  // Testing first alone keeps n - first from wrapping, and first + count, which could overflow,
  // stays out of the test. With n = 10, first = 8 and count = 3 fail as 3 > 2; first = 10 with
  // count = 0 passes.
  if (first > n || count > n - first) {
    return std::unexpected(invalid(
        fmt::format("rows {} to {} are past the {} rows of part {}", first, first + count, n, part),
        where));
  }
  const Column& c = rtype.column(col);
  if (c.physical.kind != kind || c.size != size) {
    return std::unexpected(invalid(fmt::format("column {} ({} {}) cannot be read as {}", col,
                                               c.name, c.type, slot_name(kind, size)),
                                   where));
  }
  if (valid_size != 0 && valid_size != count) {
    return std::unexpected(invalid(
        fmt::format("validity output of {} entries for {} values", valid_size, count), where));
  }
  // An empty read passes, since its validity span is empty too and no null could be missed.
  if (c.nullable && valid_size == 0 && count != 0) {
    return std::unexpected(
        invalid(fmt::format("column {} ({} {}) is nullable: a validity output is required", col,
                            c.name, c.type),
                where));
  }
  ColumnSlots s;
  s.offset = c.offset;
  // Otherwise null_mask stays 0, which tells the reader to skip null tests.
  if (c.nullable) {
    s.null_byte = rtype.null_byte(col);
    s.null_mask = RowType::null_mask(col);
  }
  if (count == 0) return s;  // no slot to point at: the part may have no bytes
  if (buffer.row_offs) {
    // Advanced to the run's first row, so the reader indexes from 0; a non-null offs also selects
    // its variable-length path.
    s.offs = buffer.row_offs->data() + first;
    s.data = buffer.row_data.data();
  } else {
    s.stride = buffer.row_size;
    // With row_size 16, first 3 and c.offset 4, the slot is at byte 52.
    s.first = buffer.row_data.data() + first * buffer.row_size + c.offset;
  }
  return s;
}

}  // namespace krul
