// Columns of one row, read by the row type the row carries.
#include <bit>
#include <optional>

#include "capi/handles.h"
#include "types/cell_value.h"

namespace {

// Both words are zero, so a caller that reads them without looking at the kind still finds defined
// values.
constexpr krul_col_value kInvalid{KRUL_COL_INVALID, {.u = 0}, {.u = 0}};

// Gathers the preconditions of a row read in one place. A row without data, without a type, or
// with a type that holds no row type gives nullopt, and RowView::make may refuse the bytes as
// well, so the readers below must handle an empty view.
std::optional<krul::RowView> view_of(const krul_row* row) {
  if (row == nullptr || row->data == nullptr || row->rtype == nullptr ||
      row->rtype->rtype == nullptr) {
    return std::nullopt;
  }
  return krul::RowView::make({row->data, static_cast<std::size_t>(row->len)}, *row->rtype->rtype);
}

// Writes the union member that matches the kind, and the typed readers below rely on that pairing.
// For bytes just the pointer and the length are passed on, without a copy, so the memory behind
// the row must outlive the returned value.
krul_col_value to_c(const krul::CellValue& v) {
  using Kind = krul::CellValue::Kind;
  switch (v.kind()) {
    case Kind::kBytes:
      return {KRUL_COL_BYTES, {.p = v.as_bytes().data()}, {.u = v.as_bytes().size()}};
    case Kind::kNull:
      return {KRUL_COL_NULL, {.u = 0}, {.u = 0}};
    case Kind::kBool:
      return {KRUL_COL_BOOL, {.u = v.as_bool() ? 1u : 0u}, {.u = 0}};
    case Kind::kInt:
      return {KRUL_COL_INT, {.i = v.as_int()}, {.u = 0}};
    case Kind::kUint:
      return {KRUL_COL_UINT, {.u = v.as_uint()}, {.u = 0}};
    case Kind::kFloat:
      return {KRUL_COL_FLOAT, {.f = v.as_float()}, {.u = 0}};
    case Kind::kIPair:
      return {KRUL_COL_IPAIR, {.i = v.as_ipair().first}, {.i = v.as_ipair().second}};
    case Kind::kUPair:
      return {KRUL_COL_UPAIR, {.u = v.as_upair().first}, {.u = v.as_upair().second}};
    case Kind::kFPair:
      return {KRUL_COL_FPAIR, {.f = v.as_fpair().first}, {.f = v.as_fpair().second}};
  }
  // The switch has no default, so a compiler can warn when a kind is added without its case. A
  // value outside the listed kinds ends here.
  return kInvalid;
}

}  // namespace

// The typed readers go through this function, so a bad row, a bad column and a wrong kind look the
// same to them. A caller that must tell these apart has to look at the kind returned here.
krul_col_value krul_row_col(const krul_row* row, uint32_t col) noexcept {
  std::optional<krul::RowView> view = view_of(row);
  if (!view) return kInvalid;
  std::optional<krul::CellValue> cell = view->column(col);
  return cell ? to_c(*cell) : kInvalid;
}

// False also covers a row that cannot be viewed, so it does not prove that the column holds a
// value.
bool krul_row_col_is_null(const krul_row* row, uint32_t col) noexcept {
  std::optional<krul::RowView> view = view_of(row);
  return view && view->is_null(col);
}

bool krul_row_col_bool(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_BOOL && v.a.u != 0;
}

// Nothing is converted between kinds: an unsigned column holding 7 reads as 0 here. That 0 cannot
// be told from a stored 0.
int64_t krul_row_col_int(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_INT ? v.a.i : 0;
}

uint64_t krul_row_col_uint(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_UINT ? v.a.u : 0;
}

double krul_row_col_float(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_FLOAT ? v.a.f : 0.0;
}

krul_ipair krul_row_col_ipair(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_IPAIR ? krul_ipair{v.a.i, v.b.i} : krul_ipair{0, 0};
}

krul_upair krul_row_col_upair(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_UPAIR ? krul_upair{v.a.u, v.b.u} : krul_upair{0, 0};
}

krul_fpair krul_row_col_fpair(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_FPAIR ? krul_fpair{v.a.f, v.b.f} : krul_fpair{0.0, 0.0};
}

krul_bslice krul_row_col_bslice(const krul_row* row, uint32_t col) noexcept {
  const krul_col_value v = krul_row_col(row, col);
  return v.kind == KRUL_COL_BYTES ? krul_bslice{v.a.p, v.b.u} : krul_bslice{nullptr, 0};
}
