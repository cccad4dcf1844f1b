// types/rows.h
//
// Rows of one RowType kept exactly in their row layout, in one or more
// contiguous byte buffers (parts), so that rows received from a node are
// stored without conversion and handed on as raw bytes. A part of a
// variable-length row type carries one 32-bit start offset per row.
//
// Threading and sharing: a Rows is built by one owner (from_buffers,
// from_bytes, or new_empty followed by append_row / add_row / append_chunk,
// extend and set_metadata) and then shared read-only as SharedRows. Const members may run
// in parallel; the others need exclusive access, which a SharedRows never
// gives. A part's data() pointer, a RowView and a Bytes cell value stay valid
// as long as the Rows they came from and are never moved by const members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/cell_value.h"
#include "types/metadata.h"
#include "types/report.h"
#include "types/row_type.h"
#include "types/uninit_bytes.h"

namespace krul {

// The rows construction errors; the first five texts are shown to users as
// they stand.
enum class RowsError {
  kInvalidOffset = 0,      // a variable-length value's offset points into the fixed part
  kInvalidOffLen = 1,      // a variable-length value runs past the end of its row
  kMissingOffsets = 2,     // a part of a variable-length row type has no row_offs
  kUnexpectedOffsets = 3,  // a part of a fixed-size row type has row_offs
  kUnexpectedSize = 4,     // row_size differs, or bytes are not whole rows
  kNoParts = 5,            // from_buffers was given no part
  kRowTypeMismatch = 6,    // extend with rows of another row type
};
constexpr std::string_view error_set(RowsError) { return "RowsError"; }
[[nodiscard]] std::string_view rows_error_text(RowsError e);
// A frame of one of the kinds without a value in its text (all but
// kRowTypeMismatch).
[[nodiscard]] Report rows_error(RowsError e,
                                std::source_location where = std::source_location::current());
inline constexpr std::string_view kRowTypeMismatchText = "row types differ: {} and {}";
[[nodiscard]] Report row_type_mismatch(
    const RowType& mine, const RowType& theirs,
    std::source_location where = std::source_location::current());

// One part.
struct RowsBuffer {
  std::uint64_t row_size = 0;
  // Growing it leaves the new bytes unwritten (see UninitBytes): whoever
  // grows it writes them, as a socket read does.
  UninitBytes row_data;
  // Present exactly for variable-length row types: the offset in row_data at
  // which each row starts; a row ends where the next starts, the last one at
  // the end of row_data.
  std::optional<std::vector<std::uint32_t>> row_offs;

  // An empty part for the row type: no bytes, row_offs present and empty
  // exactly when the row type is variable-length.
  [[nodiscard]] static RowsBuffer empty_for(const RowType& rtype);
  // A part of `size` zero bytes without row_offs, for reading fixed-size rows
  // straight into row_data.data() before from_buffers checks them.
  [[nodiscard]] static RowsBuffer fixed(std::uint64_t row_size, std::size_t size);

  // row_offs' length, or the whole rows in row_data (0 when row_size is 0).
  [[nodiscard]] std::size_t num_rows() const;
  // REQUIRES: i < num_rows().
  [[nodiscard]] std::span<const std::uint8_t> row(std::size_t i) const;

  friend bool operator==(const RowsBuffer&, const RowsBuffer&) = default;
};

class Rows {
 public:
  // Offsets are 32-bit: a part never grows past this (one row larger than it
  // gets a part of its own).
  static constexpr std::uint64_t kMaxPartSize = 4294967295;

  class Iterator;

  // One empty part, no metadata. `max_part_size` above kMaxPartSize is
  // lowered to it; values below are for exercising part splitting.
  [[nodiscard]] static Rows new_empty(RowType rtype, std::uint64_t max_part_size = kMaxPartSize);
  // Checks every part in order and fails with the first construction error;
  // on success keeps the parts as given. At least one part is required.
  [[nodiscard]] static Result<Rows> from_buffers(RowType rtype, std::vector<RowsBuffer> parts);
  // One part holding a copy of `bytes`, without row_offs, checked like a part
  // of from_buffers (so a variable-length row type fails with
  // "missing offsets").
  [[nodiscard]] static Result<Rows> from_bytes(RowType rtype, std::span<const std::uint8_t> bytes);
  // The checks from_bytes makes, for bytes that stay where they are.
  [[nodiscard]] static Result<void> check_bytes(const RowType& rtype,
                                                std::span<const std::uint8_t> bytes);

  // Appends one row of `length` zero bytes (fixed part plus variable data)
  // and returns it for the caller to fill; a new part is started when the
  // last one would grow past max_part_size. The length must be row_size for
  // a fixed-size row type (which must have one: a row type without columns
  // holds no rows) and at least row_size otherwise: "unexpected size".
  // The returned region is valid until the next change of these rows.
  [[nodiscard]] Result<std::span<std::uint8_t>> add_row(std::size_t length);

  // Appends one row holding `values`, one per column in order: checks them
  // all first (types/row_writer.h: kNumValues, kValueKind, kRowTooLong),
  // then writes the row as RowView::column reads it back. Integers are
  // truncated to their slot, floats converted to its width, a Null value
  // sets the column's null bit, and variable-length values follow the fixed
  // part in column order (a null one points where they end, length 0).
  // Fails with add_row's error for a row type without columns, and with
  // kOutOfMemory when the row cannot be allocated; a failure changes
  // nothing.
  [[nodiscard]] Result<void> append_row(std::span<const CellValue> values);

  // Appends `length` zero bytes of whole fixed-size rows to the last part
  // (starting a new part when it would grow past max_part_size) and returns
  // them, for the reply decoder to read a chunk straight into. A
  // variable-length row type fails with "missing offsets". The chunk is not
  // checked here: call validate() once every chunk is read.
  [[nodiscard]] Result<std::span<std::uint8_t>> append_chunk(std::size_t length);

  // Checks every part as from_buffers does.
  [[nodiscard]] Result<void> validate() const;

  // Attaches metadata, replacing any earlier.
  Rows& set_metadata(Metadata m) & {
    metadata_ = std::move(m);
    return *this;
  }
  Rows&& set_metadata(Metadata m) && { return std::move(set_metadata(std::move(m))); }

  // Moves the other's parts after this value's own, copying no row; this
  // value keeps its max_part_size and metadata. The row types must be equal
  // in every field; otherwise nothing changes, `other` included.
  // REQUIRES: `other` is not this value.
  [[nodiscard]] Result<void> extend(Rows&& other);

  // Makes the parts of fixed-size rows one part when that costs no copy of
  // note: they must fit max_part_size, and every part after the first must
  // either give its pages to the joined part (its bytes lie as far into a
  // page as the bytes before it fill, see UninitBytes::set_lead) or be
  // smaller than kJoinCopyLimit. Returns whether the parts were joined;
  // otherwise nothing changes. Throws std::bad_alloc when no memory is to be
  // had, changing nothing.
  static constexpr std::size_t kJoinCopyLimit = std::size_t{1} << 20;
  bool join_parts();

  // Total number of rows.
  [[nodiscard]] std::size_t len() const;

  [[nodiscard]] const RowType& rtype() const { return rtype_; }
  [[nodiscard]] const std::vector<RowsBuffer>& buffers() const { return buffers_; }
  [[nodiscard]] std::size_t num_parts() const { return buffers_.size(); }
  [[nodiscard]] std::uint64_t max_part_size() const { return max_part_size_; }
  [[nodiscard]] const std::optional<Metadata>& metadata() const { return metadata_; }

  // Row `index` of part `part`, or nothing when either is out of range.
  [[nodiscard]] std::optional<RowView> row(std::size_t part, std::size_t index) const;

  // Column `col` of the rows [first, first + out.size()) of part `part`, each
  // value as RowView::column reads it, written to `out` in order. The
  // column's type is dispatched on once for the whole run, so reading a
  // result column by column, a block of rows at a time, costs a few loads
  // and stores per value. False when the run or the column is out of range
  // or a slot cannot be read (where RowView::column gives nothing); `out` may
  // then be partly written. A caller that knows the column's type reads it
  // without a CellValue per cell through read_typed_column
  // (types/typed_column.h).
  [[nodiscard]] bool read_column(std::size_t part, std::size_t col, std::size_t first,
                                 std::span<CellValue> out) const;

  // Parts in order, rows in order; parts without rows are skipped.
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;

  // Rows { rtype: ..., buffers: [RowsBuffer { row_size: .., row_data: b"..",
  // row_offs: None }], max_part_size: .., metadata: Some(Metadata({..})) }
  [[nodiscard]] std::string debug() const;

 private:
  Rows(RowType rtype, std::vector<RowsBuffer> buffers, std::uint64_t max_part_size)
      : rtype_(std::move(rtype)), buffers_(std::move(buffers)), max_part_size_(max_part_size) {}

  // The last part, or a new empty one when `length` more bytes would take
  // the last part past max_part_size.
  RowsBuffer& part_for(std::size_t length);

  RowType rtype_;
  std::vector<RowsBuffer> buffers_;  // never empty
  std::uint64_t max_part_size_;
  std::optional<Metadata> metadata_;
};

// Yields a RowView per row; allocates nothing.
class Rows::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = RowView;
  using difference_type = std::ptrdiff_t;
  using reference = RowView;
  using pointer = void;

  Iterator() = default;

  [[nodiscard]] RowView operator*() const {
    const std::size_t start = offs_ ? offs_[row_] : row_ * row_size_;
    const std::size_t stop =
        offs_ ? (row_ + 1 < part_rows_ ? offs_[row_ + 1] : data_size_) : start + row_size_;
    return RowView({data_ + start, stop - start}, rows_->rtype_);
  }
  Iterator& operator++() {
    if (++row_ == part_rows_) {
      ++part_;
      row_ = 0;
      settle();
    }
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) {
    return a.part_ == b.part_ && a.row_ == b.row_;
  }

  // The position: the part, and the row within it.
  [[nodiscard]] std::size_t part() const { return part_; }
  [[nodiscard]] std::size_t row_in_part() const { return row_; }

 private:
  friend class Rows;
  Iterator(const Rows* rows, std::size_t part) : rows_(rows), part_(part) { settle(); }

  // Moves to the first part from part_ on that has rows and caches it.
  void settle() {
    const std::vector<RowsBuffer>& parts = rows_->buffers_;
    for (; part_ < parts.size(); ++part_) {
      const RowsBuffer& p = parts[part_];
      part_rows_ = p.num_rows();
      if (part_rows_ == 0) continue;
      data_ = p.row_data.data();
      data_size_ = p.row_data.size();
      row_size_ = p.row_size;
      offs_ = p.row_offs ? p.row_offs->data() : nullptr;
      return;
    }
    part_ = parts.size();
    part_rows_ = 0;
  }

  const Rows* rows_ = nullptr;
  std::size_t part_ = 0;
  std::size_t row_ = 0;
  std::size_t part_rows_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
  std::size_t row_size_ = 0;
  const std::uint32_t* offs_ = nullptr;  // null for a part without row_offs
};

inline Rows::Iterator Rows::begin() const { return Iterator(this, 0); }
inline Rows::Iterator Rows::end() const { return Iterator(this, buffers_.size()); }

// Rows once built: shared read-only by reference counting.
using SharedRows = std::shared_ptr<const Rows>;
[[nodiscard]] inline SharedRows share(Rows rows) {
  return std::make_shared<const Rows>(std::move(rows));
}

}  // namespace krul
