/*
 * Exercises Rows, a list of byte buffers holding encoded rows of one RowType, from building and
 * checking to reading, joining and printing. Bytes enter through from_bytes, from_buffers,
 * add_row, append_chunk or append_row and come out as CellValues through row views, iterators or
 * read_column. Fixed-size rows are found by multiplying row_size; variable-length rows need a list
 * of start offsets, and their slots hold an offset and a length counted from the row's own start.
 * Space from add_row and append_chunk must be filled by the caller before validate or a read can
 * give a meaningful answer.
 */
#include "types/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "types/coding.h"
#include "types/debug_text.h"
#include "types/row_writer.h"

namespace krul {
namespace {

using Bytes = UninitBytes;

// Takes "name type" or "name type?" pairs. The vector is a copy, so the question mark can be cut
// off in place. Failures are recorded without stopping the test, and a default type stands in for
// what could not be built.
RowType row_type(std::vector<std::pair<std::string, std::string>> cols) {
  std::vector<ColumnDef> defs;
  for (auto& [name, type] : cols) {
    const bool nullable = type.ends_with('?');
    if (nullable) type.pop_back();
    Result<LogicalType> t = parse_type(type);
    EXPECT_TRUE(t.has_value()) << type;
    defs.push_back({name, t.value_or(LogicalType{}), nullable});
  }
  Result<RowType> rt = RowType::make("record", defs);
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return rt.value_or(RowType{});
}

// row_size 12: a@0 i32, b@4 f64.
RowType fixed_type() { return row_type({{"a", "i32"}, {"b", "f64"}}); }
// row_size 16: id@0 i32, note@4 text slot, null bitmap in byte 15.
RowType varlen_type() { return row_type({{"id", "i32"}, {"note", "text?"}}); }

// A row of varlen_type() whose note is `note`, placed right after the fixed
// part.
Bytes varlen_row(std::int32_t id, std::string_view note) {
  // 16 is the row_size of varlen_type(). The zero fill also clears the bitmap in byte 15, so the
  // note counts as present.
  Bytes row(16 + note.size(), 0);
  coding::encode<std::int32_t>(row.data(), id);
  // The note's slot is two 32-bit numbers, offset then length. The offset counts from the start of
  // this row, not of the part, so a row can be placed anywhere in a part without changing its
  // bytes.
  coding::encode<std::uint32_t>(row.data() + 4, 16);
  coding::encode<std::uint32_t>(row.data() + 8, static_cast<std::uint32_t>(note.size()));
  std::memcpy(row.data() + 16, note.data(), note.size());
  return row;
}

// Packs the rows back to back with no padding. Each offset is the data size before its row is
// appended, so rows of 20 and 30 bytes get offsets 0 and 20.
RowsBuffer varlen_part(std::vector<Bytes> rows) {
  RowsBuffer part = RowsBuffer::empty_for(varlen_type());
  for (const Bytes& r : rows) {
    part.row_offs->push_back(static_cast<std::uint32_t>(part.row_data.size()));
    part.row_data.insert(part.row_data.end(), r.begin(), r.end());
  }
  return part;
}

// Works only for types whose first column is a non-null signed integer, as in fixed_type() and
// varlen_type(): the optional is dereferenced unchecked and read with as_int.
std::vector<std::int64_t> first_column(const Rows& rows) {
  std::vector<std::int64_t> out;
  for (RowView r : rows) out.push_back(r.column(0)->as_int());
  return out;
}

// Writes rows of fixed_type(): 4 bytes of id, then 8 bytes holding half the id, so the second
// column can be told from the first. Id 3 gives the pair 3 and 1.5.
Bytes fixed_rows(std::initializer_list<std::int32_t> ids) {
  Bytes out;
  for (std::int32_t id : ids) {
    coding::put<std::int32_t>(out, id);
    coding::put<double>(out, id * 0.5);
  }
  return out;
}

// An empty container still has one part, but iteration must end at once. The presence of the
// offset list, even an empty one, is what tells a variable-length part from a fixed-size one. The
// default part limit is the largest 32-bit number, which matches the width of the row offsets.
TEST(RowsTest, NewEmptyHoldsOneEmptyPart) {
  Rows fixed = Rows::new_empty(fixed_type());
  EXPECT_EQ(fixed.len(), 0u);
  ASSERT_EQ(fixed.num_parts(), 1u);
  EXPECT_EQ(fixed.buffers()[0].row_size, 12u);
  EXPECT_FALSE(fixed.buffers()[0].row_offs.has_value());
  EXPECT_EQ(fixed.max_part_size(), 4294967295u);
  EXPECT_FALSE(fixed.metadata().has_value());
  EXPECT_EQ(fixed.begin(), fixed.end());

  Rows varlen = Rows::new_empty(varlen_type());
  ASSERT_TRUE(varlen.buffers()[0].row_offs.has_value());
  EXPECT_TRUE(varlen.buffers()[0].row_offs->empty());
  EXPECT_EQ(varlen.len(), 0u);
  EXPECT_EQ(varlen.begin(), varlen.end());
}

TEST(RowsTest, FromBytesCopiesWholeFixedRows) {
  const Bytes two = fixed_rows({1, 2});
  Result<Rows> rows = Rows::from_bytes(fixed_type(), two);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->len(), 2u);
  EXPECT_EQ(rows->buffers()[0].row_data, two);
  EXPECT_EQ(first_column(*rows), (std::vector<std::int64_t>{1, 2}));

  struct Case {
    RowType rtype;
    Bytes bytes;
    std::string error;
  };
  // 25 bytes are two rows and one byte, 11 are less than one row. A type without columns has
  // row_size 0, so it cannot account for any bytes. Variable-length types are refused even with no
  // bytes at all, because plain bytes carry no row starts.
  const Case bad[] = {
      {fixed_type(), Bytes(25, 0), "unexpected size"},
      {fixed_type(), Bytes(11, 0), "unexpected size"},
      {row_type({}), Bytes(4, 0), "unexpected size"},
      {varlen_type(), Bytes(16, 0), "missing offsets"},
      {varlen_type(), Bytes{}, "missing offsets"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.rtype.display());
    Result<Rows> r = Rows::from_bytes(c.rtype, c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    // The set names the group of error codes, which shows that the refusal comes from Rows itself
    // and not from a lower layer.
    EXPECT_EQ(r.error().outermost().set, "RowsError");
  }

  // A row type without columns holds no rows.
  Result<Rows> none = Rows::from_bytes(row_type({}), Bytes{});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->len(), 0u);
}

TEST(RowsTest, FromBuffersChecksEveryPartInOrder) {
  // The two offsets are right for 12-byte rows; the part is refused merely because fixed-size rows
  // must not carry any.
  RowsBuffer with_offs = RowsBuffer::fixed(12, 24);
  with_offs.row_offs = std::vector<std::uint32_t>{0, 12};

  // Takes the row by value and rewrites only the note's slot at bytes 4 to 11. The row's length
  // and its other bytes stay, so each case below differs from a good row in the slot alone.
  auto slot = [](Bytes row, std::uint32_t off, std::uint32_t len) {
    coding::encode<std::uint32_t>(row.data() + 4, off);
    coding::encode<std::uint32_t>(row.data() + 8, len);
    return row;
  };
  // The rows are 20 and 16 bytes long. With starts 20 and 8 the first row would end before it
  // begins.
  RowsBuffer backwards = varlen_part({varlen_row(1, "abcd"), varlen_row(2, "")});
  *backwards.row_offs = {20, 8};
  // The part has 16 bytes, so a row starting at 17 lies outside it.
  RowsBuffer beyond = varlen_part({varlen_row(1, "")});
  (*beyond.row_offs)[0] = 17;
  // The row starts inside the part, but only 12 of its 16 fixed bytes are left.
  RowsBuffer short_row = varlen_part({varlen_row(1, "abcd")});
  short_row.row_data.resize(12);

  struct Case {
    std::string name;
    RowType rtype;
    std::vector<RowsBuffer> parts;
    std::string error;
  };
  // A row with the note "ab" ends at byte 18, so slot (16, 3) is one byte too long. In the
  // next-row case 17 + 2 = 19 still lies inside the part, so the limit has to be the row's own
  // end. In the wrapping case 16 + 0xFFFFFFF8 would be 8 in 32 bits and pass, so the sum needs a
  // wider type.
  const Case cases[] = {
      {"no parts", fixed_type(), {}, "no parts"},
      {"offsets on fixed rows", fixed_type(), {with_offs}, "unexpected offsets"},
      {"row_size differs though bytes divide",
       fixed_type(),
       {RowsBuffer::fixed(6, 24)},
       "unexpected size"},
      {"partial row", fixed_type(), {RowsBuffer::fixed(12, 30)}, "unexpected size"},
      {"second part bad",
       fixed_type(),
       {RowsBuffer::fixed(12, 12), RowsBuffer::fixed(12, 13)},
       "unexpected size"},
      {"row_size before offsets",
       fixed_type(),
       {[&] {
         // This part has two faults, a wrong row_size and offsets that should not be there. The
         // expected text fixes which is reported: row_size is checked first.
         RowsBuffer b = with_offs;
         b.row_size = 8;
         return b;
       }()},
       "unexpected size"},
      {"no offsets on varlen rows", varlen_type(), {RowsBuffer::fixed(16, 16)}, "missing offsets"},
      {"offset into the fixed part",
       varlen_type(),
       {varlen_part({varlen_row(1, "ab"), slot(varlen_row(2, "ab"), 15, 2)})},
       "invalid offset"},
      {"value past the row's end",
       varlen_type(),
       {varlen_part({slot(varlen_row(1, "ab"), 16, 3)})},
       "invalid off+len"},
      {"value past the next row",
       varlen_type(),
       {varlen_part({slot(varlen_row(1, "ab"), 17, 2), varlen_row(2, "xyz")})},
       "invalid off+len"},
      {"offset plus length wraps 32 bits",
       varlen_type(),
       {varlen_part({slot(varlen_row(1, "ab"), 16, 0xFFFFFFF8u)})},
       "invalid off+len"},
      {"rows run backwards", varlen_type(), {backwards}, "invalid offset"},
      {"row starts past the bytes", varlen_type(), {beyond}, "invalid offset"},
      {"row shorter than the fixed part", varlen_type(), {short_row}, "unexpected size"},
      {"fixed-size part on varlen rows",
       varlen_type(),
       {[] {
         // The part holds no rows, yet its row_size must still match the type.
         RowsBuffer b = RowsBuffer::empty_for(varlen_type());
         b.row_size = 12;
         return b;
       }()},
       "unexpected size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Rows> r = Rows::from_buffers(c.rtype, c.parts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }

  // Offsets [0, 20] over 50 bytes: rows of 20 and 30 bytes, each value
  // starting exactly at row_size and ending exactly at the row's end.
  Result<Rows> ok = Rows::from_buffers(
      varlen_type(), {varlen_part({varlen_row(7, "abcd"), varlen_row(8, "0123456789abcd")})});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok->buffers()[0].row_offs, (std::vector<std::uint32_t>{0, 20}));
  EXPECT_EQ(ok->buffers()[0].row_data.size(), 50u);
  ASSERT_EQ(ok->len(), 2u);
  // No lengths are stored. A row ends where the next one starts, and the last ends with the part's
  // data: 20 - 0 = 20 and 50 - 20 = 30.
  std::vector<std::size_t> lengths;
  for (RowView r : *ok) lengths.push_back(r.bytes().size());
  EXPECT_EQ(lengths, (std::vector<std::size_t>{20, 30}));
  const std::string_view note = "0123456789abcd";
  // row takes the part first and then the row within it, so this is the second row of part 0.
  EXPECT_EQ(ok->row(0, 1)->column(1),
            CellValue::bytes({reinterpret_cast<const std::uint8_t*>(note.data()), note.size()}));

  // A part without rows is accepted, unlike a list without parts, which is refused above.
  Result<Rows> empty = Rows::from_buffers(varlen_type(), {varlen_part({})});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
}

TEST(RowsTest, IterationSkipsPartsWithoutRows) {
  // With several empty parts in a row, begin has to skip all of them to equal end; skipping just
  // one would leave it on a part with no row to read.
  Result<Rows> rows = Rows::from_buffers(
      fixed_type(), {RowsBuffer::fixed(12, 0), RowsBuffer::fixed(12, 0), RowsBuffer::fixed(12, 0),
                     RowsBuffer::fixed(12, 0), RowsBuffer::fixed(12, 0)});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->begin(), rows->end());

  auto part = [](std::initializer_list<std::int32_t> ids) {
    RowsBuffer b;
    b.row_size = 12;
    b.row_data = fixed_rows(ids);
    return b;
  };
  // Empty parts stand at the front, in the middle and at the back, so begin, the step from one
  // part to the next and the arrival at end each have to skip one.
  rows = Rows::from_buffers(fixed_type(),
                            {part({}), part({1, 2}), part({}), part({3, 4, 5}), part({})});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->len(), 5u);
  EXPECT_EQ(first_column(*rows), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(std::distance(rows->begin(), rows->end()), 5);
  auto it = rows->begin();
  // Two steps from id 1 pass id 2 and the empty part 2, landing on id 3, the first row of part 3.
  // Part numbers count the empty parts too.
  std::advance(it, 2);
  EXPECT_EQ(it.part(), 3u);
  EXPECT_EQ(it.row_in_part(), 0u);
  EXPECT_EQ((*it).column(1)->as_float(), 1.5);
  // Part 2 exists but has no row 0, and part 5 does not exist. Both give an empty optional.
  EXPECT_FALSE(rows->row(2, 0).has_value());
  EXPECT_FALSE(rows->row(5, 0).has_value());
  EXPECT_EQ(rows->row(3, 2)->column(0)->as_int(), 5);
}

TEST(RowsTest, ColumnAccessReadsEachPhysicalType) {
  // One row per case: the column's type, the slot bytes, the value.
  struct Case {
    std::string type;
    Bytes slot;
    CellValue value;
  };
  // Slot bytes are little-endian. A nonzero bool byte such as 0x02 reads as true. The same byte
  // 0x80 is -128 as i8 and 128 as u8, so the sign must come from the column's type. An f32 is
  // widened to double, hence 0.1f and not 0.1 as the expected value.
  const Case cases[] = {
      {"bool", {0x02}, CellValue::boolean(true)},
      {"bool", {0x00}, CellValue::boolean(false)},
      {"i8", {0x80}, CellValue::int_(-128)},
      {"u8", {0x80}, CellValue::uint(128)},
      {"i16", {0xFF, 0xFF}, CellValue::int_(-1)},
      {"u16", {0xFF, 0xFF}, CellValue::uint(65535)},
      {"i32", {0xFE, 0xFF, 0xFF, 0xFF}, CellValue::int_(-2)},
      {"epoch", {0xFF, 0xFF, 0xFF, 0xFF}, CellValue::uint(4294967295u)},
      {"i64", {0, 0, 0, 0, 0, 0, 0, 0x80}, CellValue::int_(INT64_MIN)},
      {"u64", Bytes(8, 0xFF), CellValue::uint(UINT64_MAX)},
      {"f32", {0xCD, 0xCC, 0xCC, 0x3D}, CellValue::float_(static_cast<double>(0.1f))},
      {"ts", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, CellValue::float_(1.5)},
      {"i8change", {0xFF, 0x01}, CellValue::ipair(-1, 1)},
      {"i16range", {0x00, 0x80, 0xFF, 0x7F}, CellValue::ipair(-32768, 32767)},
      {"epochrange", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, CellValue::upair(1, 4294967295u)},
      {"f32range", {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0xC0}, CellValue::fpair(1.5, -2.5)},
      {"point",
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0},
       CellValue::fpair(1.0, -2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RowType rt = row_type({{"x", c.type}});
    // A row is at least row_size long, so a one-byte column still needs a 4-byte buffer; the bytes
    // after the slot stay zero.
    Bytes row(rt.row_size(), 0);
    // Keeps the copy below inside the row buffer if a case lists the wrong number of bytes.
    ASSERT_EQ(c.slot.size(), rt.column(0).size);
    std::memcpy(row.data(), c.slot.data(), c.slot.size());
    RowView view(row, rt);
    std::optional<CellValue> v = view.column(0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value) << to_string(*v);
    // A column past the last gives an empty optional, which is different from a null cell.
    EXPECT_FALSE(view.column(1).has_value());
  }
}

// The null bit has to be looked at before the slot. Column c's slot (0, 0) points into the fixed
// part and would be refused if it were read first, giving no value instead of a null.
TEST(RowsTest, NullBitWinsOverTheSlot) {
  RowType rt = row_type({{"a", "i8"}, {"b", "u16?"}, {"c", "text?"}});
  ASSERT_EQ(rt.row_size(), 12);  // a@0, b@1, c@3, bitmap byte 11
  Bytes row(rt.row_size(), 0);
  row[1] = 0x34;
  row[2] = 0x12;
  row[11] = 0x04;  // c is null; its slot (0, 0) is never read
  RowView view(row, rt);
  EXPECT_EQ(view.column(1), CellValue::uint(0x1234));
  EXPECT_EQ(view.column(2), CellValue::null());
  EXPECT_TRUE(view.is_null(2));
  // 0x06 sets bits 1 and 2, so b becomes null while its slot still holds 0x1234. The view refers
  // to the row's bytes, so it sees the change without being rebuilt.
  row[11] = 0x06;
  EXPECT_EQ(view.column(1), CellValue::null());
  EXPECT_FALSE(view.is_null(0));
  // Column 3 does not exist; is_null answers false for it, so false alone does not mean that a
  // value is there.
  EXPECT_FALSE(view.is_null(3));
  EXPECT_FALSE(RowView::make(std::span(row).first(11), rt).has_value());
}

// Column by column over runs of rows gives what RowView::column gives cell by
// cell: every physical kind, nulls, a variable-length row type, and runs that
// do not fit.
TEST(RowsTest, ReadColumnMatchesCellByCellReads) {
  // The slots add up to 48 bytes, the bitmap makes 49, and the row is padded to 52. Several wide
  // columns start at odd offsets, for example c at 3, d at 7 and f at 23, so reads must not assume
  // aligned values.
  const RowType fixed = row_type({{"a", "i8"},
                                  {"b", "u16?"},
                                  {"c", "f32"},
                                  {"d", "i32range?"},
                                  {"e", "epochrange"},
                                  {"f", "f64range"},
                                  {"g", "bool?"},
                                  {"h", "i64"}});
  RowsBuffer part = RowsBuffer::fixed(fixed.row_size(), 37 * fixed.row_size());
  // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps by definition,
  // and the top byte is used because the low bits of such a generator repeat after short periods.
  // The bitmap bytes are filled too, which produces the nulls.
  std::uint32_t x = 7;
  for (std::uint8_t& b : part.row_data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  std::vector<RowsBuffer> parts;
  // The empty part in front puts the data in part 1, so a read that ignored the part number would
  // fail.
  parts.push_back(RowsBuffer::empty_for(fixed));
  parts.push_back(std::move(part));
  Result<Rows> rows = Rows::from_buffers(fixed, std::move(parts));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  Result<Rows> varlen = Rows::from_buffers(varlen_type(), [] {
    std::vector<RowsBuffer> v;
    v.push_back(varlen_part({varlen_row(1, "ab"), varlen_row(-2, ""), varlen_row(3, "xyz")}));
    return v;
  }());
  ASSERT_TRUE(varlen.has_value());
  std::size_t nulls = 0;
  for (const Rows* r : {&*rows, &*varlen}) {
    const std::size_t p = r->num_parts() - 1;
    const std::size_t n = r->buffers()[p].num_rows();
    for (std::size_t col = 0; col < r->rtype().num_columns(); ++col) {
      // One run covers the whole part, the other leaves out its first and last row. This needs at
      // least two rows per part: the variable-length part has 3, so its second run reads one row.
      for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, n}, {1, n - 2}}) {
        SCOPED_TRACE(::testing::Message() << "column " << col << " from " << first);
        // Filled with a non-null value first, so a null cell that read_column failed to write
        // would show up.
        std::vector<CellValue> got(count, CellValue::boolean(false));
        ASSERT_TRUE(r->read_column(p, col, first, got));
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(got[i], r->row(p, first + i)->column(col)) << to_string(got[i]);
          nulls += got[i].is_null();
        }
      }
    }
    std::vector<CellValue> one(1, CellValue::null());
    std::vector<CellValue> none;
    EXPECT_FALSE(r->read_column(p, r->rtype().num_columns(), 0, one));  // no such column
    EXPECT_FALSE(r->read_column(p + 1, 0, 0, one));                     // no such part
    // A run of one starting at n goes past the end and is refused. An empty run at the same place
    // is accepted, so callers need no special case for it.
    EXPECT_FALSE(r->read_column(p, 0, n, one));                         // past the last row
    EXPECT_TRUE(r->read_column(p, 0, n, none));
  }
  EXPECT_GT(nulls, 0u);  // the random bitmaps did set null bits
}

TEST(RowsTest, AddRowAppendsAndSplitsPartsAtMaxPartSize) {
  Rows rows = Rows::new_empty(fixed_type());
  for (std::int32_t id = 1; id <= 3; ++id) {
    Result<std::span<std::uint8_t>> r = rows.add_row(12);
    ASSERT_TRUE(r.has_value());
    // The new row arrives zeroed, so columns and null bits that the caller leaves alone read as
    // zero and not null.
    EXPECT_EQ(std::count(r->begin(), r->end(), 0), 12);
    coding::encode<std::int32_t>(r->data(), id);
  }
  EXPECT_EQ(rows.num_parts(), 1u);
  EXPECT_EQ(first_column(rows), (std::vector<std::int64_t>{1, 2, 3}));

  // 30 bytes per part: two 12-byte rows fit, the third starts a new part.
  Rows small = Rows::new_empty(fixed_type(), 30);
  for (std::int32_t id = 1; id <= 5; ++id) {
    coding::encode<std::int32_t>(small.add_row(12).value().data(), id);
  }
  // Parts hold 24, 24 and 12 bytes. A row is never split: the 6 bytes left over in each full part
  // stay unused.
  ASSERT_EQ(small.num_parts(), 3u);
  EXPECT_EQ(small.buffers()[0].row_data.size(), 24u);
  EXPECT_EQ(small.buffers()[2].row_data.size(), 12u);
  EXPECT_EQ(first_column(small), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

  // Variable-length rows record their start offsets; one row larger than
  // max_part_size gets a part of its own.
  Rows v = Rows::new_empty(varlen_type(), 40);
  for (std::string_view note : {"ab", "c", "0123456789012345678901234567", "d"}) {
    // The id is the note's length, so the ids read back below also tell which row is which.
    Bytes row = varlen_row(static_cast<std::int32_t>(note.size()), note);
    Result<std::span<std::uint8_t>> r = v.add_row(row.size());
    ASSERT_TRUE(r.has_value());
    std::memcpy(r->data(), row.data(), row.size());
  }
  // The rows are 18, 17, 44 and 17 bytes long. The first two make 35 and share a part, 35 + 44
  // passes 40, and the 44-byte row leaves no room for the last one.
  ASSERT_EQ(v.num_parts(), 3u);
  EXPECT_EQ(*v.buffers()[0].row_offs, (std::vector<std::uint32_t>{0, 18}));
  EXPECT_EQ(*v.buffers()[1].row_offs, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(v.buffers()[1].row_data.size(), 44u);
  EXPECT_EQ(*v.buffers()[2].row_offs, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(first_column(v), (std::vector<std::int64_t>{2, 1, 28, 1}));
  EXPECT_TRUE(v.validate().has_value());
  EXPECT_TRUE(Rows::from_buffers(varlen_type(), v.buffers()).has_value());

  struct Bad {
    RowType rtype;
    std::size_t length;
  };
  // A fixed-size row must be exactly row_size long, so 16 is as wrong as 11. A variable-length row
  // may be longer than its fixed part but not shorter, and 15 is one byte short. Without columns
  // even length 0 is refused.
  const Bad bad[] = {
      {fixed_type(), 11}, {fixed_type(), 16}, {varlen_type(), 15}, {row_type({}), 0}};
  for (const Bad& b : bad) {
    Rows r = Rows::new_empty(b.rtype);
    Result<std::span<std::uint8_t>> added = r.add_row(b.length);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().display(), "unexpected size");
    // A refused row must leave the part as it was.
    EXPECT_EQ(r.buffers()[0].row_data.size(), 0u);
  }
}

TEST(RowsTest, ColumnAccessRefusesSlotsOutsideTheirRow) {
  Rows rows = Rows::new_empty(varlen_type());
  // 20 bytes are the 16-byte fixed part and room for a note of 4.
  std::span<std::uint8_t> row = rows.add_row(20).value();
  coding::encode<std::uint32_t>(row.data() + 4, 16);
  coding::encode<std::uint32_t>(row.data() + 8, 5);  // one byte past the row
  // column checks the slot's bounds by itself, so reading rows that were not validated gives an
  // empty optional instead of bytes from outside the row.
  EXPECT_FALSE(rows.row(0, 0)->column(1).has_value());
  coding::encode<std::uint32_t>(row.data() + 4, 12);  // inside the fixed part
  coding::encode<std::uint32_t>(row.data() + 8, 1);
  EXPECT_FALSE(rows.row(0, 0)->column(1).has_value());
  // validate looks at the same slot but names the fault: offset 12 is below row_size 16.
  ASSERT_FALSE(rows.validate().has_value());
  EXPECT_EQ(rows.validate().error().display(), "invalid offset");
  // With 16 + 4 = 20 the value ends exactly at the row's end, and the same row becomes readable.
  coding::encode<std::uint32_t>(row.data() + 4, 16);
  coding::encode<std::uint32_t>(row.data() + 8, 4);
  EXPECT_EQ(rows.row(0, 0)->column(1), CellValue::bytes(std::span(row).subspan(16, 4)));
}

TEST(RowsTest, AppendChunkFillsPartsForTheReplyDecoder) {
  // Each chunk is 24 bytes. Two would make 48, over the limit of 36, so the second goes whole into
  // a new part and is not cut to fill the first.
  Rows rows = Rows::new_empty(fixed_type(), 36);
  const Bytes first = fixed_rows({1, 2});
  const Bytes second = fixed_rows({3, 4});
  for (const Bytes& chunk : {first, second}) {
    Result<std::span<std::uint8_t>> dst = rows.append_chunk(chunk.size());
    ASSERT_TRUE(dst.has_value());
    std::memcpy(dst->data(), chunk.data(), chunk.size());
  }
  ASSERT_EQ(rows.num_parts(), 2u);
  EXPECT_TRUE(rows.validate().has_value());
  EXPECT_EQ(first_column(rows), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // append_chunk does not ask for whole rows. Five bytes cannot complete a 12-byte row, and
  // validate is what finds this, so it has to run once the chunks are filled.
  ASSERT_TRUE(rows.append_chunk(5).has_value());
  ASSERT_FALSE(rows.validate().has_value());
  EXPECT_EQ(rows.validate().error().display(), "unexpected size");

  Rows varlen = Rows::new_empty(varlen_type());
  // A chunk brings no row starts, so it cannot be used for variable-length rows.
  Result<std::span<std::uint8_t>> refused = varlen.append_chunk(16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "missing offsets");
}

TEST(RowsTest, JoinPartsMakesOnePartWhenNoLargeCopyIsNeeded) {
  // Small parts are copied into one; metadata and rows stay.
  Rows a = Rows::from_buffers(fixed_type(), {RowsBuffer{12, fixed_rows({1, 2}), std::nullopt},
                                             RowsBuffer::fixed(12, 0),
                                             RowsBuffer{12, fixed_rows({3}), std::nullopt}})
               .value()
               .set_metadata(Metadata().set("guid", MetadataValue::str("a")));
  // The result tells whether the parts were joined. The empty part in the middle adds no bytes and
  // must not disturb the order of the rows.
  EXPECT_TRUE(a.join_parts());
  ASSERT_EQ(a.num_parts(), 1u);
  EXPECT_EQ(first_column(a), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(a.metadata()->get("guid")->as_str(), "a");
  EXPECT_FALSE(a.join_parts());  // one part: nothing to do

  // A large part whose bytes do not lie where they would fall is not copied.
  std::vector<std::int32_t> many(Rows::kJoinCopyLimit / 12 + 1);
  std::iota(many.begin(), many.end(), 4);
  Bytes large;
  for (std::int32_t id : many) {
    coding::put<std::int32_t>(large, id);
    coding::put<double>(large, 0.5);
  }
  Rows b = Rows::from_buffers(fixed_type(), {RowsBuffer{12, fixed_rows({1}), std::nullopt},
                                             RowsBuffer{12, large, std::nullopt}})
               .value();
  // Refusing is not an error: both parts stay as they were and the rows remain readable part by
  // part.
  EXPECT_FALSE(b.join_parts());
  EXPECT_EQ(b.num_parts(), 2u);
  // Placed after the 12 bytes before it, it gives its pages instead.
  Bytes placed;
  // 12 is the size of the single row in the part in front. The lead is set and the paged capacity
  // reserved before any bytes are written, so the data lands in its final place from the start.
  placed.set_lead(12);
  placed.reserve(UninitBytes::kPagedSize);
  placed.assign(large.begin(), large.end());
  std::vector<RowsBuffer> parts;  // moved in: a copy would take pages of its own
  parts.push_back(RowsBuffer{12, fixed_rows({1}), std::nullopt});
  parts.push_back(RowsBuffer{12, std::move(placed), std::nullopt});
  Rows d = Rows::from_buffers(fixed_type(), std::move(parts)).value();
  EXPECT_TRUE(d.join_parts());
  ASSERT_EQ(d.num_parts(), 1u);
  // The expected ids are the row in front and then the large part, which shows that the joined
  // bytes follow each other without a gap.
  std::vector<std::int64_t> ids{1};
  ids.insert(ids.end(), many.begin(), many.end());
  EXPECT_EQ(first_column(d), ids);

  // Past the largest part, or with offsets, the parts stay.
  Rows e = Rows::new_empty(fixed_type(), 24);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.add_row(12).has_value());
  ASSERT_EQ(e.num_parts(), 2u);
  EXPECT_FALSE(e.join_parts());
  Rows v = Rows::new_empty(varlen_type(), 16);
  ASSERT_TRUE(v.add_row(16).has_value());
  ASSERT_TRUE(v.add_row(16).has_value());
  ASSERT_EQ(v.num_parts(), 2u);
  EXPECT_FALSE(v.join_parts());
}

TEST(RowsTest, ExtendMovesPartsAndKeepsOwnMetadata) {
  Rows a = Rows::from_bytes(fixed_type(), fixed_rows({1})).value();
  a.set_metadata(Metadata().set("guid", MetadataValue::str("a")));
  Rows b = Rows::from_buffers(fixed_type(), {RowsBuffer::fixed(12, 0),
                                             RowsBuffer{12, fixed_rows({2, 3}), std::nullopt}})
               .value()
               .set_metadata(Metadata().set("guid", MetadataValue::str("b")));
  // Taken before the move. Finding the same address in a afterwards proves that the buffer was
  // handed over and not copied.
  const std::uint8_t* moved = b.buffers()[1].row_data.data();
  ASSERT_TRUE(a.extend(std::move(b)).has_value());
  // The empty part of b comes along too: 1 + 2 = 3 parts.
  ASSERT_EQ(a.num_parts(), 3u);
  EXPECT_EQ(a.buffers()[2].row_data.data(), moved);
  EXPECT_EQ(first_column(a), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(a.metadata()->get("guid")->as_str(), "a");

  // Differs from a's type only in the nullable b, which adds a bitmap byte and so makes the row 16
  // bytes long.
  Rows other = Rows::new_empty(row_type({{"a", "i32"}, {"b", "f64?"}}));
  ASSERT_TRUE(other.add_row(16).has_value());
  Result<void> refused = a.extend(std::move(other));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "row types differ: record@4(a i32, b f64) and record@4(a i32, b f64?)");
  EXPECT_TRUE(refused.error().root_cause().is(RowsError::kRowTypeMismatch));
  EXPECT_EQ(a.num_parts(), 3u);
  // std::move is only a cast. The types are compared before anything is taken, so after a refusal
  // the caller still owns its rows.
  EXPECT_EQ(other.len(), 1u);
}

TEST(RowsTest, DebugDumpWritesEveryPartAndTheMetadata) {
  // One u8 is padded to a 4-byte row, so the first 8 bytes are two rows and the remaining 4 are
  // one. Space and tilde are the two ends of printable ASCII and appear as they are.
  RowType rt = row_type({{"a", "u8"}});
  const Bytes bytes = {'A', '"', '\\', 0, '\t', '\n', '\r', 0x7f, 0xAB, ' ', '~', 0x01};
  Rows rows = Rows::from_bytes(rt, std::span(bytes).first(8)).value();
  ASSERT_TRUE(rows.extend(Rows::from_bytes(rt, std::span(bytes).subspan(8)).value()).has_value());
  EXPECT_EQ(rows.debug(),
            "Rows { rtype: record@4(a u8), buffers: [RowsBuffer { row_size: 4, row_data: "
            "b\"A\\\"\\\\\\0\\t\\n\\r\\x7f\", row_offs: None }, RowsBuffer { row_size: 4, "
            "row_data: b\"\\xab ~\\x01\", row_offs: None }], max_part_size: 4294967295, "
            "metadata: None }");

  Metadata nested;
  // The keys go in as z, a and are printed as a, z: the dump orders them by key and not by
  // insertion.
  nested.set("z", MetadataValue::float_(-0.25)).set("a", MetadataValue::int_(-3));
  Result<Rows> v = Rows::from_buffers(varlen_type(), {varlen_part({varlen_row(1, "x")})});
  ASSERT_TRUE(v.has_value());
  v->set_metadata(Metadata()
                      .set("guid", MetadataValue::str("q\"1\n"))
                      .set("exec_time", MetadataValue::uint(7))
                      .set("obj", MetadataValue::obj(nested))
                      .set("f", MetadataValue::float_(7)));
  EXPECT_EQ(v->debug(),
            "Rows { rtype: record@4(id i32, note text?), buffers: [RowsBuffer { row_size: 16, "
            "row_data: b\"\\x01\\0\\0\\0\\x10\\0\\0\\0\\x01\\0\\0\\0\\0\\0\\0\\0x\", "
            "row_offs: Some([0]) }], max_part_size: 4294967295, metadata: "
            "Some(Metadata({\"exec_time\": Uint(7), \"f\": Float(7.0), \"guid\": "
            "Str(\"q\\\"1\\n\"), \"obj\": Obj({\"a\": Int(-3), \"z\": Float(-0.25)})})) }");

  // Metadata that is set but empty prints as Some, so it stays distinct from rows without
  // metadata, which print None.
  v->set_metadata(Metadata());
  EXPECT_TRUE(v->debug().ends_with("metadata: Some(Metadata({})) }"));
}

TEST(RowsTest, DebugFormsOfFloatsStringsAndCells) {
  // Whole numbers keep a ".0" so that they still look like floats. Very large and very small
  // values use an exponent without a plus sign or padding zeros.
  const std::pair<double, std::string> floats[] = {
      {7, "7.0"},     {-0.25, "-0.25"},      {0.1, "0.1"},
      {1e20, "1e20"}, {1e-7, "1e-7"},        {-1.5e-300, "-1.5e-300"},
      {0.0, "0.0"},   {std::nan(""), "NaN"}, {-INFINITY, "-inf"},
  };
  for (const auto& [value, text] : floats) {
    std::string out;
    append_float(out, value);
    EXPECT_EQ(out, text);
  }
  std::string quoted;
  // The length is given because the text contains a zero byte that would otherwise end it. It
  // counts 7 single bytes and the 2 bytes of the accented letter, which is printed unescaped.
  append_quoted(quoted, std::string_view("a\"b\\\0\x1b\x7f\u00e9", 9));
  EXPECT_EQ(quoted, "\"a\\\"b\\\\\\0\\u{1b}\\u{7f}\u00e9\"");

  const std::uint8_t bytes[] = {'h', 0, 0xff};
  const std::pair<CellValue, std::string> cells[] = {
      {CellValue::null(), "Null"},
      {CellValue::boolean(true), "Bool(true)"},
      {CellValue::int_(-1), "Int(-1)"},
      {CellValue::uint(18446744073709551615u), "Uint(18446744073709551615)"},
      {CellValue::float_(2), "Float(2.0)"},
      {CellValue::ipair(-1, 2), "IPair(-1, 2)"},
      {CellValue::upair(3, 4), "UPair(3, 4)"},
      {CellValue::fpair(0.5, -1), "FPair(0.5, -1.0)"},
      {CellValue::bytes(bytes), "Bytes(b\"h\\0\\xff\")"},
  };
  for (const auto& [cell, text] : cells) EXPECT_EQ(to_string(cell), text);
}

TEST(RowsTest, SharedRowsOutliveTheirFirstOwner) {
  SharedRows shared = share(Rows::from_bytes(fixed_type(), fixed_rows({4, 5})).value());
  const std::uint8_t* data = shared->buffers()[0].row_data.data();
  auto it = shared->begin();
  // This second owner keeps the rows alive across the reset. The iterator does not own them: it
  // still exists at the end, yet the use count is 1. Code that holds an iterator must therefore
  // hold a SharedRows as well.
  SharedRows keep = shared;
  shared.reset();
  EXPECT_EQ((*it).bytes().data(), data);
  EXPECT_EQ(first_column(*keep), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(keep.use_count(), 1);
}

// Rows::append_row: values written as RowView::column reads them back, and
// refused rows that change nothing.

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RowWriterTest, EveryKindReadsBackAsWrittenOrTruncatedToItsSlot) {
  // The slots take 62 bytes and 12 columns need 2 bitmap bytes, so row_size is exactly 64.
  const RowType rt = row_type({{"f", "bool"},
                               {"i", "i8"},
                               {"u", "u16"},
                               {"x", "i64"},
                               {"g", "f32"},
                               {"d", "f64"},
                               {"r", "i16range"},
                               {"c", "u8change"},
                               {"fr", "f32range"},
                               {"t", "text"},
                               {"n", "blob?"},
                               {"b", "blob"}});
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CellValue> written{CellValue::boolean(true),
                                       CellValue::int_(300),
                                       CellValue::uint(0x12345),
                                       CellValue::int_(std::numeric_limits<std::int64_t>::min()),
                                       CellValue::float_(0.1),
                                       CellValue::float_(-2.5),
                                       CellValue::ipair(-70000, 7),
                                       CellValue::upair(256 + 9, 255),
                                       CellValue::fpair(1.5, 1e300),
                                       CellValue::bytes(bytes_of("héllo")),
                                       CellValue::null(),
                                       CellValue::bytes(bytes_of("zz"))};
  // Integers keep their low bits: 300 - 256 = 44 in an i8, -70000 + 65536 = -4464 in an i16, and
  // 256 + 9 leaves 9 in a u8. Floats are converted to the slot's precision instead, so 0.1 is
  // rounded and 1e300 becomes infinity in an f32.
  const std::vector<CellValue> expected{CellValue::boolean(true),
                                        CellValue::int_(44),
                                        CellValue::uint(0x2345),
                                        CellValue::int_(std::numeric_limits<std::int64_t>::min()),
                                        CellValue::float_(static_cast<float>(0.1)),
                                        CellValue::float_(-2.5),
                                        CellValue::ipair(-4464, 7),
                                        CellValue::upair(9, 255),
                                        CellValue::fpair(1.5, inf),
                                        CellValue::bytes(bytes_of("héllo")),
                                        CellValue::null(),
                                        CellValue::bytes(bytes_of("zz"))};

  Rows rows = Rows::new_empty(rt);
  ASSERT_TRUE(rows.append_row(written).has_value());
  // The same row again, now at a nonzero start in the part. Its slots must still count from the
  // row's own start for the checks below to hold for both.
  ASSERT_TRUE(rows.append_row(written).has_value());
  ASSERT_EQ(rows.len(), 2u);
  // What the writer produced passes the checks rows from a node go through.
  ASSERT_TRUE(rows.validate().has_value()) << rows.validate().error().display();
  for (RowView row : rows) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(row.column(i).has_value()) << i;
      EXPECT_EQ(*row.column(i), expected[i]) << i << ": " << to_string(*row.column(i));
    }
    // The variable-length values follow the fixed part in column order; the
    // null one points at the end of those before it, with length 0.
    const std::uint8_t* slot_n = row.bytes().data() + rt.column(10).offset;
    // "héllo" is 6 bytes in UTF-8, so the null slot holds offset 64 + 6 = 70. "zz" starts at the
    // same place, and the row ends at 72.
    EXPECT_EQ(coding::decode<std::uint32_t>(slot_n), rt.row_size() + 6u);
    EXPECT_EQ(coding::decode<std::uint32_t>(slot_n + 4), 0u);
    EXPECT_EQ(row.bytes().size(), rt.row_size() + 8u);
  }
}

TEST(RowWriterTest, RefusedRowsChangeNothingAndSayWhy) {
  // a i32, b text, c u8 nullable.
  const RowType rt = row_type({{"a", "i32"}, {"b", "text"}, {"c", "u8?"}});
  Rows rows = Rows::new_empty(rt);
  // One good row first, so that a refused row has existing data and offsets it could damage.
  ASSERT_TRUE(rows.append_row(std::vector{CellValue::int_(1), CellValue::bytes(bytes_of("x")),
                                          CellValue::null()})
                  .has_value());
  const std::string before = rows.debug();
  const std::uint8_t byte = 0;
  // The span claims far more bytes than exist, so the length must be judged before anything is
  // copied. With the 16-byte fixed part it comes to 16 + 4294967280 = 4294967296, one more than
  // the limit.
  const CellValue huge = CellValue::bytes({&byte, 0xFFFFFFF0u});  // never read

  struct Case {
    std::vector<CellValue> values;
    RowWriteError kind;
    std::string text;
  };
  // The number of values is checked before their kinds. Signed and unsigned are not converted into
  // each other, even for a value such as 1 that fits both. A null in a column that is not nullable
  // is reported as a wrong kind.
  const Case cases[] = {
      {{CellValue::int_(1)},
       RowWriteError::kNumValues,
       "Invalid number of columns (expected 3, got 1)"},
      {{CellValue::uint(1), CellValue::bytes({}), CellValue::null()},
       RowWriteError::kValueKind,
       "Invalid type Uint for column (a: i32)"},
      {{CellValue::null(), CellValue::bytes({}), CellValue::null()},
       RowWriteError::kValueKind,
       "Invalid type Null for column (a: i32)"},
      {{CellValue::int_(1), CellValue::bytes({}), CellValue::int_(2)},
       RowWriteError::kValueKind,
       "Invalid type Int for column (c: u8)"},
      // The first fault in column order wins.
      {{CellValue::int_(1), huge, CellValue::float_(1)},
       RowWriteError::kRowTooLong,
       "Row too long: more than 4294967295 bytes"},
      {{CellValue::float_(1), huge, CellValue::null()},
       RowWriteError::kValueKind,
       "Invalid type Float for column (a: i32)"},
  };
  for (const Case& c : cases) {
    Result<void> r = rows.append_row(c.values);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().outermost().is(c.kind)) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
    // The dump contains each part's bytes and offsets as well as the metadata, so equal text rules
    // out a half-written row or a stray offset.
    EXPECT_EQ(rows.debug(), before);
  }

  // A row type without columns holds no rows.
  Rows none = Rows::new_empty(RowType());
  // Zero values do match zero columns, so the refusal comes from the row size and not from the
  // count of values.
  Result<void> r = none.append_row({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().outermost().is(RowsError::kUnexpectedSize));
  EXPECT_EQ(none.len(), 0u);
}

}  // namespace
}  // namespace krul
