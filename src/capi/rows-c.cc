// Rows: counts, parts, iteration, the row builder and release.
#include <bit>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/handles.h"
#include "types/cell_value.h"
#include "types/row_writer.h"

namespace {

using krul::capi::kCoreTarget;
using krul::capi::log_error;

// Shared check of the part readers. A missing rows object or a part index past the end gives
// nullptr, without a log line.
const krul::RowsBuffer* part_at(const krul_rows* rows, std::uint32_t part) {
  if (rows == nullptr || !rows->rows || part >= rows->rows->num_parts()) return nullptr;
  return &rows->rows->buffers()[part];
}

// Reads all 64 bits of the word, whichever union member the caller filled in.
std::uint64_t word_bits(krul_word w) { return std::bit_cast<std::uint64_t>(w); }

// The kind is used as the index, so the names must stay in the order of the kind codes. There are
// ten names, so kind 10 and above give an empty view, which the caller takes as "no name".
std::string_view kind_name(krul_col_kind kind) {
  static constexpr std::string_view kNames[] = {"Invalid", "Int",   "Uint", "Float", "IPair",
                                                "UPair",   "FPair", "Bool", "Bytes", "Null"};
  return kind < std::size(kNames) ? kNames[kind] : std::string_view{};
}

void log_report(const krul::Report& report) { log_error(kCoreTarget, "{}", report.display()); }

// Logs a failed check or append of a row and gives its status.
krul_status report_append_error(const krul::RowType& rtype, const krul::Report& report) {
  // The outermost frame of the report alone decides the status; frames below it appear just in the
  // logged text.
  const krul::Frame& e = report.outermost();
  if (e.is(krul::RowWriteError::kNumValues)) {
    log_report(report);
    return KRUL_STATUS_INVALID_NUM_COLUMNS;
  }
  if (e.is(krul::RowWriteError::kValueKind)) {
    log_report(report);
    return KRUL_STATUS_INVALID_COLUMN_TYPE;
  }
  if (e.is(krul::RowWriteError::kRowTooLong) || e.is(krul::RowWriteError::kOutOfMemory)) {
    log_report(report);
    return KRUL_STATUS_INVALID_ARGUMENT;
  }
  // Any other error is put down to the row type, so its text is added to the log line.
  log_error(kCoreTarget, "Invalid row type {}: {}", rtype.display(), report.display());
  return KRUL_STATUS_INVALID_ROW_TYPE;
}

// What a C value cannot say as a cell value: a kind this interface does not
// know, or bytes without data. A value without data converts to empty bytes,
// so that its kind can still be checked against its column.
enum class Fault : std::uint8_t { kNone, kUnknownKind, kNoData };
// With kNoData the cell is empty bytes and may be checked against its column. With kUnknownKind it
// is a null placeholder that must not be checked, as it says nothing about what the caller passed.
struct Converted {
  krul::CellValue cell;
  Fault fault;
};

Converted to_cell(const krul_col_value& v) {
  using krul::CellValue;
  switch (v.kind) {
    case KRUL_COL_INT:
      return {CellValue::int_(v.a.i), Fault::kNone};
    case KRUL_COL_UINT:
      return {CellValue::uint(v.a.u), Fault::kNone};
    case KRUL_COL_FLOAT:
      return {CellValue::float_(v.a.f), Fault::kNone};
    case KRUL_COL_IPAIR:
      return {CellValue::ipair(v.a.i, v.b.i), Fault::kNone};
    case KRUL_COL_UPAIR:
      return {CellValue::upair(v.a.u, v.b.u), Fault::kNone};
    case KRUL_COL_FPAIR:
      return {CellValue::fpair(v.a.f, v.b.f), Fault::kNone};
    case KRUL_COL_BOOL:
      // Any set bit counts as true, whichever member the caller wrote. A word of 2 is true, and so
      // is a double of -0.0, whose sign bit is set.
      return {CellValue::boolean(word_bits(v.a) != 0), Fault::kNone};
    case KRUL_COL_BYTES:
      if (v.a.p == nullptr) {
        // A null pointer with length 0 is a valid empty value; with length 5 it is a fault.
        return {CellValue::bytes({}), v.b.u == 0 ? Fault::kNone : Fault::kNoData};
      }
      return {CellValue::bytes({v.a.p, static_cast<std::size_t>(v.b.u)}), Fault::kNone};
    case KRUL_COL_NULL:
      return {CellValue::null(), Fault::kNone};
    // KRUL_COL_INVALID has no case of its own and lands here too.
    default:
      return {CellValue::null(), Fault::kUnknownKind};
  }
}

}  // namespace

// The type is part of the rows object, so the pointer is borrowed and ends with that object.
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

// A part may have no offsets. The result is then nullptr even though the part exists and may hold
// row data.
const uint32_t* krul_rows_part_offsets_beg(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr && p->row_offs ? p->row_offs->data() : nullptr;
}

const uint32_t* krul_rows_part_offsets_end(const krul_rows* rows, uint32_t part) noexcept {
  const krul::RowsBuffer* p = part_at(rows, part);
  return p != nullptr && p->row_offs ? p->row_offs->data() + p->row_offs->size() : nullptr;
}

// The iterator borrows the rows, which must stay alive while it is used. Null rows are accepted
// here and make the first krul_row_iter_next return false.
krul_row_iter krul_rows_iter(const krul_rows* rows) noexcept { return {0, 0, rows}; }

// Finds the next row from the stored position, fills in the caller's row and then moves the
// position on. The row points at the bytes in the part and at the type inside the rows object, so
// neither is owned by the caller.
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
    // With parts of 2, 0 and 1 rows and the position at part 0, row 2, the loop passes part 1 and
    // stops at part 2, row 0. The test against num_parts comes before the next buffer is looked
    // at, which keeps the index in range.
    if (++part == num_parts) {
      // Storing the end position makes later calls return false at the early check above.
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
  // This may equal the part's row count; the loop of the next call then moves on to the following
  // part.
  iter->row = index + 1;
  return true;
}

// Converts the C values to cells, then appends them as one row. A faulty value ends the call
// before append_row, so the rows are left as they were.
krul_status krul_rows_append(krul_rows* rows, const krul_col_value* values,
                             uint32_t num_values) noexcept {
  if (rows == nullptr || !rows->rows) return KRUL_STATUS_INVALID_ARGUMENT;
  krul::Rows& target = *rows->rows;
  const krul::RowType& rtype = target.rtype();
  // Checked before any value is read, which also keeps rtype.column(i) below within range.
  if (num_values != rtype.num_columns()) {
    log_report(krul::num_values_mismatch(rtype.num_columns(), num_values));
    return KRUL_STATUS_INVALID_NUM_COLUMNS;
  }
  // A row type without columns may be given a null array.
  if (num_values > 0 && values == nullptr) return KRUL_STATUS_INVALID_ARGUMENT;

  try {
    std::vector<krul::CellValue> cells;
    cells.reserve(num_values);
    for (std::uint32_t i = 0; i < num_values; ++i) {
      Converted c = to_cell(values[i]);
      if (c.fault == Fault::kNone) {
        cells.push_back(c.cell);
        continue;
      }
      // The first fault in column order is reported: this value's kind is
      // checked against its column before its missing data, and every
      // earlier value before either.
      if (c.fault == Fault::kNoData) cells.push_back(c.cell);
      // At a fault in column 2 of 5, cells holds the 2 values before it, or 3 when the faulty one
      // is bytes without data. The check therefore covers just these leading columns, and an
      // earlier mismatch wins over the fault.
      krul::Result<std::uint64_t> checked = krul::check_row_values(rtype, cells);
      if (!checked) return report_append_error(rtype, checked.error());
      const krul::Column& col = rtype.column(i);
      if (c.fault == Fault::kNoData) {
        log_error(kCoreTarget, "Invalid bytes for column ({}: {}): no data for length {}", col.name,
                  col.type, values[i].b.u);
        return KRUL_STATUS_INVALID_ARGUMENT;
      }
      // A kind without a name is reported by its number, for example "42".
      const std::string_view name = kind_name(values[i].kind);
      if (name.empty()) {
        log_report(krul::value_kind_mismatch(std::to_string(values[i].kind), col));
      } else {
        log_report(krul::value_kind_mismatch(name, col));
      }
      return KRUL_STATUS_INVALID_COLUMN_TYPE;
    }
    krul::Result<void> appended = target.append_row(cells);
    if (!appended) return report_append_error(rtype, appended.error());
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure that got past this handler would end the
    // process.
    log_error(kCoreTarget, "Out of memory for the values of {} columns", num_values);
    return KRUL_STATUS_INVALID_ARGUMENT;
  }
  return KRUL_STATUS_OK;
}

void krul_rows_destroy(krul_rows* rows) noexcept {
  // Every rows object is made as a result (capi/handles.h).
  delete static_cast<krul_result*>(rows);
}
