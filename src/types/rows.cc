/*
 * Stores rows as raw bytes in a list of parts, and checks, grows, joins and reads them. Bytes
 * handed in whole are tested before a Rows exists (from_buffers, from_bytes), whereas append_chunk
 * gives out space unchecked and leaves the test to validate. Both add_row and append_chunk go
 * through part_for, which opens a new part at the size limit. Whether a part has row_offs settles
 * how its rows are found: by start offsets, or by multiples of row_size. Reading relies on that
 * structure, so row and read_column check indexes but do not repeat the checks on the bytes.
 */
#include "types/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "types/coding.h"
#include "types/debug_text.h"

namespace krul {
namespace {

// Checks one part against the row type; the first failure wins.
Result<void> validate_part(const RowType& rtype, const RowsBuffer& part) {
  const std::uint64_t row_size = rtype.row_size();
  if (part.row_size != row_size) return std::unexpected(rows_error(RowsError::kUnexpectedSize));
  const std::size_t size = part.row_data.size();
  if (!rtype.is_varlen()) {
    if (part.row_offs) return std::unexpected(rows_error(RowsError::kUnexpectedOffsets));
    // Zero row_size is split off to avoid a remainder by zero, and then only an empty part passes.
    // With row_size 12, 36 bytes are three rows and 30 fail.
    const bool whole = row_size == 0 ? size == 0 : size % row_size == 0;
    if (!whole) return std::unexpected(rows_error(RowsError::kUnexpectedSize));
    return {};
  }
  if (!part.row_offs) return std::unexpected(rows_error(RowsError::kMissingOffsets));
  const std::vector<std::uint32_t>& offs = *part.row_offs;
  for (std::size_t i = 0; i < offs.size(); ++i) {
    const std::uint64_t start = offs[i];
    const std::uint64_t end = i + 1 < offs.size() ? offs[i + 1] : size;
    // Rows that run backwards or past the part's bytes.
    if (start > end || end > size) return std::unexpected(rows_error(RowsError::kInvalidOffset));
    // Must come before the slots are decoded: they lie in the fixed part, so in a row shorter than
    // row_size they could be read past its end.
    if (end - start < row_size) return std::unexpected(rows_error(RowsError::kUnexpectedSize));
    const std::uint64_t row_len = end - start;
    const std::uint8_t* row = part.row_data.data() + start;
    for (const Column& c : rtype.columns()) {
      // A variable-length row type may also have columns with fixed slots, which hold no offset to
      // check.
      if (c.physical.kind != PhysicalType::Kind::kVarlen) continue;
      const std::uint64_t off = coding::decode<std::uint32_t>(row + c.offset);
      const std::uint64_t len = coding::decode<std::uint32_t>(row + c.offset + 4);
      // The null bit is not consulted, so a null column's slot must hold a valid range too, as
      // append_row writes it.
      if (off < row_size) return std::unexpected(rows_error(RowsError::kInvalidOffset));
      // Both are 64-bit, so the sum of two 32-bit values cannot wrap. In a row of 20 bytes, offset
      // 12 passes with length 8 and fails with length 9.
      if (off + len > row_len) return std::unexpected(rows_error(RowsError::kInvalidOffLen));
    }
  }
  return {};
}

void append_buffer(std::string& out, const RowsBuffer& b) {
  fmt::format_to(std::back_inserter(out), "RowsBuffer {{ row_size: {}, row_data: ", b.row_size);
  append_byte_literal(out, b.row_data);
  out += ", row_offs: ";
  if (b.row_offs) {
    fmt::format_to(std::back_inserter(out), "Some([{}])", fmt::join(*b.row_offs, ", "));
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

std::string_view rows_error_text(RowsError e) {
  switch (e) {
    case RowsError::kInvalidOffset:
      return "invalid offset";
    case RowsError::kInvalidOffLen:
      return "invalid off+len";
    case RowsError::kMissingOffsets:
      return "missing offsets";
    case RowsError::kUnexpectedOffsets:
      return "unexpected offsets";
    case RowsError::kUnexpectedSize:
      return "unexpected size";
    case RowsError::kNoParts:
      return "no parts";
    case RowsError::kRowTypeMismatch:
      return "row types differ";
  }
  return "?";
}

Report rows_error(RowsError e, std::source_location where) {
  return Report::make(e, std::string(rows_error_text(e)), where);
}

Report row_type_mismatch(const RowType& mine, const RowType& theirs, std::source_location where) {
  return Report::make(RowsError::kRowTypeMismatch,
                      fmt::format(fmt::runtime(kRowTypeMismatchText), mine, theirs), where);
}

RowsBuffer RowsBuffer::empty_for(const RowType& rtype) {
  RowsBuffer b;
  b.row_size = rtype.row_size();
  // Present but empty is not the same as absent: num_rows and add_row go by the presence of
  // row_offs, and validate_part demands it for this row type.
  if (rtype.is_varlen()) b.row_offs.emplace();
  return b;
}

RowsBuffer RowsBuffer::fixed(std::uint64_t row_size, std::size_t size) {
  RowsBuffer b;
  b.row_size = row_size;
  b.row_data.resize(size, 0);
  return b;
}

std::size_t RowsBuffer::num_rows() const {
  if (row_offs) return row_offs->size();
  return row_size == 0 ? 0 : row_data.size() / row_size;
}

std::span<const std::uint8_t> RowsBuffer::row(std::size_t i) const {
  if (!row_offs) return {row_data.data() + i * row_size, row_size};
  const std::size_t start = (*row_offs)[i];
  const std::size_t stop = i + 1 < row_offs->size() ? (*row_offs)[i + 1] : row_data.size();
  return {row_data.data() + start, stop - start};
}

Rows Rows::new_empty(RowType rtype, std::uint64_t max_part_size) {
  std::vector<RowsBuffer> parts;
  // Built from rtype before the return statement moves it away.
  parts.push_back(RowsBuffer::empty_for(rtype));
  return Rows(std::move(rtype), std::move(parts), std::min(max_part_size, kMaxPartSize));
}

Result<Rows> Rows::from_buffers(RowType rtype, std::vector<RowsBuffer> parts) {
  if (parts.empty()) return std::unexpected(rows_error(RowsError::kNoParts));
  for (const RowsBuffer& part : parts) {
    Result<void> ok = validate_part(rtype, part);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return Rows(std::move(rtype), std::move(parts), kMaxPartSize);
}

Result<void> Rows::check_bytes(const RowType& rtype, std::span<const std::uint8_t> bytes) {
  // The checks of a part without row_offs.
  if (rtype.is_varlen()) return std::unexpected(rows_error(RowsError::kMissingOffsets));
  const std::size_t row_size = rtype.row_size();
  if (row_size == 0 ? !bytes.empty() : bytes.size() % row_size != 0) {
    return std::unexpected(rows_error(RowsError::kUnexpectedSize));
  }
  return {};
}

Result<Rows> Rows::from_bytes(RowType rtype, std::span<const std::uint8_t> bytes) {
  // Checked before anything is copied.
  Result<void> ok = check_bytes(rtype, bytes);
  if (!ok) return std::unexpected(std::move(ok.error()));
  std::vector<RowsBuffer> parts(1);
  parts[0].row_size = rtype.row_size();
  parts[0].row_data.assign(bytes.begin(), bytes.end());
  return Rows(std::move(rtype), std::move(parts), kMaxPartSize);
}

RowsBuffer& Rows::part_for(std::size_t length) {
  const RowsBuffer& last = buffers_.back();
  // With a limit of 100 and 90 bytes held, 10 more fill the part and 12 open a new one. A row
  // above the limit opens one even behind an empty part, so parts without rows can occur.
  if (last.row_data.size() + length > max_part_size_)
    buffers_.push_back(RowsBuffer::empty_for(rtype_));
  // Fetched again because push_back may have moved the parts and left last dangling.
  return buffers_.back();
}

Result<std::span<std::uint8_t>> Rows::add_row(std::size_t length) {
  const std::size_t row_size = rtype_.row_size();
  // Zero row_size is refused for fixed-size rows, as num_rows could not count them.
  const bool fits = rtype_.is_varlen() ? length >= row_size : row_size > 0 && length == row_size;
  if (!fits) return std::unexpected(rows_error(RowsError::kUnexpectedSize));
  RowsBuffer& part = part_for(length);
  const std::size_t at = part.row_data.size();
  // A part's bytes stay within max_part_size unless it holds one larger row,
  // after which every row goes to a new part: a start offset fits in 32 bits.
  if (part.row_offs) part.row_offs->push_back(static_cast<std::uint32_t>(at));
  try {
    part.row_data.resize(at + length, 0);
  } catch (...) {
    // No row without its bytes: a failed allocation leaves the rows as they were.
    if (part.row_offs) part.row_offs->pop_back();
    throw;
  }
  return std::span<std::uint8_t>(part.row_data.data() + at, length);
}

Result<std::span<std::uint8_t>> Rows::append_chunk(std::size_t length) {
  if (rtype_.is_varlen()) return std::unexpected(rows_error(RowsError::kMissingOffsets));
  // The chunk goes into one part whole. Rows cannot run across parts, since validate_part measures
  // each part by itself, so a chunk must end where a row ends.
  RowsBuffer& part = part_for(length);
  const std::size_t at = part.row_data.size();
  part.row_data.resize(at + length, 0);
  return std::span<std::uint8_t>(part.row_data.data() + at, length);
}

Result<void> Rows::validate() const {
  for (const RowsBuffer& part : buffers_) {
    Result<void> ok = validate_part(rtype_, part);
    if (!ok) return ok;
  }
  return {};
}

Result<void> Rows::extend(Rows&& other) {
  if (!(rtype_ == other.rtype_)) return std::unexpected(row_type_mismatch(rtype_, other.rtype_));
  // Reserving first means that running out of memory here happens before any part has moved; the
  // pushes below then need no reallocation.
  buffers_.reserve(buffers_.size() + other.buffers_.size());
  // If the last part moved in exceeds this value's max_part_size, the next append starts a new
  // one.
  for (RowsBuffer& part : other.buffers_) buffers_.push_back(std::move(part));
  // `other` keeps its (now empty) parts vector non-empty so it stays usable.
  other.buffers_.clear();
  other.buffers_.push_back(RowsBuffer::empty_for(other.rtype_));
  return {};
}

bool Rows::join_parts() {
  // Variable-length parts stay apart because their start offsets count from their own part's first
  // byte.
  if (buffers_.size() < 2 || rtype_.is_varlen()) return false;
  // Where the joined bytes start into their first page: the first part's
  // lead when its pages become the joined part's.
  const std::uint64_t start = buffers_.front().row_data.lead();
  std::uint64_t total = 0;
  for (const RowsBuffer& part : buffers_) {
    if (part.row_offs) return false;
    // start + total is where this part's bytes would begin, counted from the start of the first
    // page. With 4096-byte pages, a lead of 100 and 3996 bytes before it, that is 4096, so the
    // part must lie at the very start of a page. The copy limit applies to each part, not to their
    // sum.
    if (&part != &buffers_.front() && !part.row_data.joins_by_pages(start + total) &&
        part.row_data.size() >= kJoinCopyLimit) {
      return false;
    }
    total += part.row_data.size();
  }
  if (total > max_part_size_) return false;
  std::vector<UninitBytes> bytes;
  // Reserved before the first move, so that no push_back has to grow the list while parts are half
  // moved out.
  bytes.reserve(buffers_.size());
  for (RowsBuffer& part : buffers_) bytes.push_back(std::move(part.row_data));
  UninitBytes joined;
  try {
    joined = UninitBytes::join(bytes);
  } catch (...) {
    for (std::size_t i = 0; i < bytes.size(); ++i) buffers_[i].row_data = std::move(bytes[i]);
    throw;
  }
  const std::uint64_t row_size = buffers_.front().row_size;
  // clear keeps the capacity, so the push_back below need not grow the list once the old parts are
  // gone.
  buffers_.clear();
  buffers_.push_back(RowsBuffer{row_size, std::move(joined), std::nullopt});
  return true;
}

std::size_t Rows::len() const {
  std::size_t n = 0;
  for (const RowsBuffer& part : buffers_) n += part.num_rows();
  return n;
}

std::optional<RowView> Rows::row(std::size_t part, std::size_t index) const {
  if (part >= buffers_.size() || index >= buffers_[part].num_rows()) return std::nullopt;
  return RowView(buffers_[part].row(index), rtype_);
}

bool Rows::read_column(std::size_t part, std::size_t col, std::size_t first,
                       std::span<CellValue> out) const {
  if (part >= buffers_.size() || col >= rtype_.num_columns()) return false;
  const RowsBuffer& buffer = buffers_[part];
  const std::size_t rows = buffer.num_rows();
  // Written as a subtraction so that a huge first or out.size() cannot overflow a sum. Of 10 rows,
  // first 8 allows 2 values and refuses 3.
  if (first > rows || out.size() > rows - first) return false;
  const Column& c = rtype_.column(col);
  const bool fixed = !rtype_.is_varlen() && c.physical.kind != PhysicalType::Kind::kVarlen;
  const bool ok =
      !fixed ? false : detail::visit_slot_reader(c.physical.kind, c.size, [&](auto read) {
        // The generic lambda is also compiled for a null pointer, which cannot be called, hence if
        // constexpr and not a plain if.
        if constexpr (std::is_null_pointer_v<decltype(read)>) {
          return false;
        } else {
          const std::size_t stride = buffer.row_size;
          const std::uint8_t* s = buffer.row_data.data() + first * stride + c.offset;
          for (CellValue& v : out) {
            v = read(s);
            s += stride;
          }
          return true;
        }
      });
  if (!ok) {
    // Variable-length rows, or a column no fixed reader takes: row by row.
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::optional<CellValue> v = RowView(buffer.row(first + i), rtype_).column(col);
      if (!v) return false;
      out[i] = *v;
    }
    return true;
  }
  // The fast loop above read each slot whatever its null bit, so nulls are overwritten in this
  // second pass; the row-by-row loop has returned earlier.
  if (c.nullable) {
    const std::size_t stride = buffer.row_size;
    // With row_size 16, column 9 has its bit in byte 14 of each row, under mask 2.
    const std::uint8_t* n = buffer.row_data.data() + first * stride + rtype_.null_byte(col);
    const std::uint8_t mask = RowType::null_mask(col);
    for (CellValue& v : out) {
      if ((*n & mask) != 0) v = CellValue::null();
      n += stride;
    }
  }
  return true;
}

std::string Rows::debug() const {
  std::string out = "Rows { rtype: ";
  out += rtype_.display();
  out += ", buffers: [";
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (i > 0) out += ", ";
    append_buffer(out, buffers_[i]);
  }
  fmt::format_to(std::back_inserter(out), "], max_part_size: {}, metadata: ", max_part_size_);
  if (metadata_) {
    out += "Some(";
    out += metadata_->debug();
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace krul
