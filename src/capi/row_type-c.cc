// Row types: sizes and, per column, name, type, layout and nullable flag.
#include "capi/handles.h"

namespace {

// Stands in front of the per-column readers as their null and range check. With 3 columns, index 2
// is accepted while index 3 is logged and refused. A missing row type is refused without a log
// line.
const krul::Column* column_at(const krul_row_type* rtype, uint32_t col) {
  if (rtype == nullptr || rtype->rtype == nullptr) return nullptr;
  if (col >= rtype->rtype->num_columns()) {
    krul::capi::log_error(krul::capi::kTypesTarget, "Invalid column index: {}", col);
    return nullptr;
  }
  return &rtype->rtype->column(col);
}

}  // namespace

uint16_t krul_row_type_row_size(const krul_row_type* rtype) noexcept {
  return rtype != nullptr && rtype->rtype != nullptr ? rtype->rtype->row_size() : 0;
}

uint16_t krul_row_type_unaligned_size(const krul_row_type* rtype) noexcept {
  return rtype != nullptr && rtype->rtype != nullptr ? rtype->rtype->unaligned_size() : 0;
}

uint8_t krul_row_type_alignment(const krul_row_type* rtype) noexcept {
  return rtype != nullptr && rtype->rtype != nullptr ? rtype->rtype->alignment() : 0;
}

uint32_t krul_row_type_num_cols(const krul_row_type* rtype) noexcept {
  return rtype != nullptr && rtype->rtype != nullptr
             ? static_cast<std::uint32_t>(rtype->rtype->num_columns())
             : 0;
}

const char* krul_row_type_col_name(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  return c != nullptr ? c->name.c_str() : nullptr;
}

// The type names lie beside the row type, indexed like its columns, so type_names needs one entry
// per column. The column is looked up for its null and range check before that index is used.
const char* krul_row_type_col_type_name(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  return c != nullptr ? rtype->type_names[col].c_str() : nullptr;
}

// A refused column gives false, the same answer as for a column that is not nullable.
bool krul_row_type_col_nullable(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  return c != nullptr && c->nullable;
}

// The driver's physical kind is translated to the C kind, and the width is passed on as it is. A
// refused column has the invalid kind and width 0.
krul_phys_type krul_row_type_col_phys_type(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  if (c == nullptr) return {KRUL_COL_INVALID, 0};
  return {krul::capi::col_kind(c->physical.kind), c->physical.width};
}

uint8_t krul_row_type_col_size(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  return c != nullptr ? static_cast<std::uint8_t>(c->physical.size()) : 0;
}

// A refused column also gives 0, which cannot be told from a real offset of 0. Check the index
// against krul_row_type_num_cols first.
uint16_t krul_row_type_col_offset(const krul_row_type* rtype, uint32_t col) noexcept {
  const krul::Column* c = column_at(rtype, col);
  return c != nullptr ? c->offset : 0;
}
