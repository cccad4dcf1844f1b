// Rows from untrusted buffers (the input format is in fuzz/rows.h). Whatever
// from_buffers accepts must be safe to read in full: every row of every part
// through the iterator and by index, and every column's value.
#include "fuzz/rows.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "types/cell_value.h"
#include "types/logical_type.h"
#include "types/row_type.h"
#include "types/rows.h"

using krul::fuzz::check;
using krul::fuzz::FrontReader;

namespace {

krul::RowType row_type(FrontReader& in) {
  std::vector<krul::ColumnDef> defs;
  const std::size_t n = in.take<std::uint8_t>() % 9;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = in.take<std::uint8_t>();
    const std::string_view name =
        krul::fuzz::kRowsTypes[(b & 0x7F) % std::size(krul::fuzz::kRowsTypes)];
    defs.push_back({"c" + std::to_string(i), *krul::parse_type(name), (b & 0x80) != 0});
  }
  return *krul::RowType::make("fuzz", defs);
}

krul::RowsBuffer part(FrontReader& in, const krul::RowType& rtype) {
  krul::RowsBuffer p;
  const auto flags = in.take<std::uint8_t>();
  p.row_size = (flags & 1) ? in.take<std::uint16_t>() : rtype.row_size();
  if (flags & 2) {
    std::vector<std::uint32_t> offs(in.take<std::uint8_t>());
    for (std::uint32_t& o : offs) o = in.take<std::uint32_t>();
    p.row_offs = std::move(offs);
  }
  const std::span<const std::uint8_t> data = in.bytes(in.take<std::uint16_t>());
  p.row_data.assign(data.begin(), data.end());
  return p;
}

// Reads every value of a row the checks accepted.
void read_row(const krul::RowView& row) {
  for (std::size_t c = 0; c < row.rtype().num_columns(); ++c) {
    const std::optional<krul::CellValue> v = row.column(c);
    check(v.has_value(), "every value of a checked row to read");
    if (v) (void)krul::to_string(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrontReader in({data, size});
  const krul::RowType rtype = row_type(in);
  std::vector<krul::RowsBuffer> parts(in.take<std::uint8_t>() % 5);
  for (krul::RowsBuffer& p : parts) p = part(in, rtype);
  const std::vector<krul::RowsBuffer> given = parts;

  krul::Result<krul::Rows> rows = krul::Rows::from_buffers(rtype, std::move(parts));
  if (!rows) {
    check(!rows.error().display().empty(), "a reason");
    return 0;
  }
  check(rows->buffers() == given, "the parts kept as given");
  check(rows->validate().has_value(), "accepted rows to pass the checks again");

  std::size_t count = 0;
  for (const krul::RowView row : *rows) {
    read_row(row);
    ++count;
  }
  check(count == rows->len(), "the iterator to visit len() rows");
  std::size_t by_index = 0;
  for (std::size_t p = 0; p < rows->num_parts(); ++p) {
    for (std::size_t i = 0;; ++i) {
      const std::optional<krul::RowView> row = rows->row(p, i);
      if (!row) break;
      check(row->bytes().size() >= rtype.row_size(), "a row to hold its fixed part");
      read_row(*row);
      ++by_index;
    }
  }
  check(by_index == count, "rows by index to match the iterator");
  (void)rows->debug();

  // One part's bytes alone, without offsets: only fixed-size rows pass.
  krul::Result<krul::Rows> copied = krul::Rows::from_bytes(rtype, given.front().row_data);
  if (copied) {
    check(!rtype.is_varlen(), "bytes without offsets to pass only as fixed-size rows");
    for (const krul::RowView row : *copied) read_row(row);
  }
  return 0;
}
