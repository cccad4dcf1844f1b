// Rows: counts, parts, iteration, the row builder and release.
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "capi/handles.h"
#include "types/coding.h"

namespace {

using krul::capi::kCoreTarget;
using krul::capi::log_error;

const krul::RowsBuffer* part_at(const krul_rows* rows, std::uint32_t part) {
  if (rows == nullptr || !rows->rows || part >= rows->rows->num_parts()) return nullptr;
  return &rows->rows->buffers()[part];
}

// The low `size` bytes of `value`, little-endian.
void put_low(std::uint8_t* dst, std::uint64_t value, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) dst[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

void put_float(std::uint8_t* dst, double value, std::size_t size) {
  if (size == 4) {
    krul::coding::encode<float>(dst, static_cast<float>(value));
  } else {
    krul::coding::encode<double>(dst, value);
  }
}

std::uint64_t word_bits(krul_word w) { return std::bit_cast<std::uint64_t>(w); }

std::string_view kind_name(krul_col_kind kind) {
  static constexpr std::string_view kNames[] = {"Invalid", "Int",   "Uint", "Float", "IPair",
                                                "UPair",   "FPair", "Bool", "Bytes", "Null"};
  return kind < std::size(kNames) ? kNames[kind] : std::string_view{};
}

}  // namespace

const krul_row_type* krul_rows_type(const krul_rows* rows) noexcept {
  return rows != nullptr && rows->rows ? &rows->view : nullptr;
}

uint64_t krul_rows_len(const krul_rows* rows) noexcept {
  return rows != nullptr && rows->rows ? rows->rows->len() : 0;
}

uint32_t krul_rows_num_parts(const krul_rows* rows) noexcept {
  return rows != nullptr && rows->rows ? static_cast<std::uint32_t>(rows->rows->num_parts()) : 0;
}

const uint8_t* krul_rows_part_data_beg(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr ? p->row_data.data() : nullptr;
}

const uint8_t* krul_rows_part_data_end(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr ? p->row_data.data() + p->row_data.size() : nullptr;
}

const uint32_t* krul_rows_part_offsets_beg(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr && p->row_offs ? p->row_offs->data() : nullptr;
}

const uint32_t* krul_rows_part_offsets_end(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr && p->row_offs ? p->row_offs->data() + p->row_offs->size() : nullptr;
}

krul_row_iter krul_rows_iter(const krul_rows* rows) noexcept { return {0, 0, rows}; }

bool krul_row_iter_next(krul_row_iter* iter, krul_row* row) noexcept {
  if (iter == nullptr || row == nullptr || iter->rows == nullptr || !iter->rows->rows) return false;
  const krul::Rows& rows = *iter->rows->rows;
  const std::uint64_t num_parts = rows.num_parts();
  if (iter->part >= num_parts) return false;
  std::uint64_t part = iter->part;
  std::uint64_t index = iter->row;
  // Parts without rows are skipped; a part's byte count alone does not
  // say it has rows.
  while (index >= rows.buffers()[part].num_rows()) {
    if (++part == num_parts) {
      iter->part = part;
      iter->row = 0;
      return false;
    }
    index = 0;
  }
  std::optional<krul::RowView> view = rows.row(part, index);
  if (!view) return false;
  *row = {view->bytes().data(), view->bytes().size(), &iter->rows->view};
  iter->part = part;
  iter->row = index + 1;
  return true;
}

krul_status krul_rows_append(krul_rows* rows, const krul_col_value* values,
                             uint32_t num_values) noexcept {
  if (rows == nullptr || !rows->rows) return KRUL_STATUS_INVALID_ARGUMENT;
  krul::Rows& target = *rows->rows;
  const krul::RowType& rtype = target.rtype();
  const std::size_t num_cols = rtype.num_columns();
  if (num_values != num_cols) {
    log_error(kCoreTarget, "Invalid number of columns (expected {}, got {})", num_cols, num_values);
    return KRUL_STATUS_INVALID_NUM_COLUMNS;
  }
  if (num_values > 0 && values == nullptr) return KRUL_STATUS_INVALID_ARGUMENT;

  // Every check comes before the rows change.
  std::uint64_t length = rtype.row_size();
  for (std::size_t i = 0; i < num_cols; ++i) {
    const krul::Column& c = rtype.column(i);
    const krul_col_value& v = values[i];
    const bool accepted =
        v.kind == krul::capi::col_kind(c.physical.kind) || (v.kind == KRUL_COL_NULL && c.nullable);
    if (!accepted) {
      const std::string_view name = kind_name(v.kind);
      if (name.empty()) {
        log_error(kCoreTarget, "Invalid type {} for column ({}: {})", v.kind, c.name, c.type);
      } else {
        log_error(kCoreTarget, "Invalid type {} for column ({}: {})", name, c.name, c.type);
      }
      return KRUL_STATUS_INVALID_COLUMN_TYPE;
    }
    if (v.kind != KRUL_COL_BYTES) continue;
    if (v.a.p == nullptr && v.b.u != 0) {
      log_error(kCoreTarget, "Invalid bytes for column ({}: {}): no data for length {}", c.name,
                c.type, v.b.u);
      return KRUL_STATUS_INVALID_ARGUMENT;
    }
    // Offsets and lengths in a row are 32-bit.
    constexpr std::uint64_t kMaxRowLength = std::numeric_limits<std::uint32_t>::max();
    if (v.b.u > kMaxRowLength - length) {
      log_error(kCoreTarget, "Row too long: more than {} bytes", kMaxRowLength);
      return KRUL_STATUS_INVALID_ARGUMENT;
    }
    length += v.b.u;
  }

  std::uint8_t* row = nullptr;
  try {
    krul::Result<std::span<std::uint8_t>> added = target.add_row(length);
    if (!added) {
      log_error(kCoreTarget, "Invalid row type {}: {}", rtype.display(), added.error().display());
      return KRUL_STATUS_INVALID_ROW_TYPE;
    }
    row = added->data();
  } catch (const std::bad_alloc&) {
    log_error(kCoreTarget, "Out of memory for a row of {} bytes", length);
    return KRUL_STATUS_INVALID_ARGUMENT;
  }

  std::uint32_t var_offset = rtype.row_size();
  for (std::size_t i = 0; i < num_cols; ++i) {
    const krul::Column& c = rtype.column(i);
    const krul_col_value& v = values[i];
    std::uint8_t* slot = row + c.offset;
    const std::size_t half = c.size / 2;
    switch (v.kind) {
      case KRUL_COL_NULL:
        row[rtype.null_byte(i)] |= krul::RowType::null_mask(i);
        if (c.physical.kind == krul::PhysicalType::Kind::kVarlen) {
          krul::coding::encode<std::uint32_t>(slot, var_offset);
        }
        break;
      case KRUL_COL_BOOL:
        *slot = word_bits(v.a) != 0 ? 1 : 0;
        break;
      case KRUL_COL_INT:
      case KRUL_COL_UINT:
        put_low(slot, word_bits(v.a), c.size);
        break;
      case KRUL_COL_FLOAT:
        put_float(slot, v.a.f, c.size);
        break;
      case KRUL_COL_IPAIR:
      case KRUL_COL_UPAIR:
        put_low(slot, word_bits(v.a), half);
        put_low(slot + half, word_bits(v.b), half);
        break;
      case KRUL_COL_FPAIR:
        put_float(slot, v.a.f, half);
        put_float(slot + half, v.b.f, half);
        break;
      case KRUL_COL_BYTES: {
        const auto len = static_cast<std::uint32_t>(v.b.u);
        krul::coding::encode<std::uint32_t>(slot, var_offset);
        krul::coding::encode<std::uint32_t>(slot + 4, len);
        if (len > 0) std::memcpy(row + var_offset, v.a.p, len);
        var_offset += len;
        break;
      }
      default:
        break;
    }
  }
  return KRUL_STATUS_OK;
}

void krul_rows_destroy(krul_rows* rows) noexcept {
  // Every rows object is made as a result (capi/handles.h).
  delete static_cast<krul_result*>(rows);
}
