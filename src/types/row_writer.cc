/*
 * Turns a row's cell values into bytes in two passes, so that a value of the wrong kind or size is
 * found before anything is stored. append_row compares the counts, and check_row_values then tests
 * each kind through accepts and adds up the length. add_row supplies that many zeroed bytes for
 * the second loop to fill: numbers go into their slots, variable-length bytes behind the fixed
 * part. The second pass repeats no check and relies on the first for kinds and for lengths that
 * fit 32 bits.
 */
#include "types/row_writer.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <new>

#include "types/coding.h"
#include "types/logical_type.h"
#include "types/rows.h"

namespace krul {
namespace {

using Kind = CellValue::Kind;

// The kind a slot of each physical type reads as, in PhysicalType::Kind
// order.
constexpr Kind kKindOf[] = {Kind::kBool,  Kind::kBytes, Kind::kInt,   Kind::kUint,
                            Kind::kFloat, Kind::kIPair, Kind::kUPair, Kind::kFPair};
// The table is indexed by the physical kind's number: a kind inserted before kFPair stops the
// build here, where accepts would otherwise read a neighbouring entry.
static_assert(static_cast<int>(PhysicalType::Kind::kFPair) == 7);

// The low `size` bytes of `bits`: an integer slot truncates, as the reader
// sign- or zero-extends it back.
void encode_int(std::uint8_t* dst, std::uint64_t bits, std::size_t size) {
  switch (size) {
    case 1:
      coding::encode<std::uint8_t>(dst, static_cast<std::uint8_t>(bits));
      break;
    case 2:
      coding::encode<std::uint16_t>(dst, static_cast<std::uint16_t>(bits));
      break;
    case 4:
      coding::encode<std::uint32_t>(dst, static_cast<std::uint32_t>(bits));
      break;
    default:
      coding::encode<std::uint64_t>(dst, bits);
      break;
  }
}

// A four-byte slot narrows to float, so 0.1 does not read back as the same double. Pairs pass half
// their slot size: an eight-byte pair slot stores two floats.
void encode_float(std::uint8_t* dst, double value, std::size_t size) {
  if (size == 4) {
    coding::encode<float>(dst, static_cast<float>(value));
  } else {
    coding::encode<double>(dst, value);
  }
}

}  // namespace

Report num_values_mismatch(std::size_t expected, std::size_t got, std::source_location where) {
  return Report::make(RowWriteError::kNumValues,
                      fmt::format(fmt::runtime(kNumValuesText), expected, got), where);
}

Report value_kind_mismatch(std::string_view kind, const Column& column,
                           std::source_location where) {
  return Report::make(
      RowWriteError::kValueKind,
      fmt::format(fmt::runtime(kValueKindText), kind, column.name, to_string(column.type)), where);
}

std::string_view kind_name(CellValue::Kind kind) {
  static constexpr std::string_view kNames[] = {"Bytes", "Null",  "Bool",  "Int",  "Uint",
                                                "Float", "IPair", "UPair", "FPair"};
  static_assert(static_cast<int>(Kind::kFPair) == 8);
  return kNames[static_cast<std::size_t>(kind)];
}

bool accepts(const Column& column, CellValue::Kind kind) {
  // Null is tested first because kKindOf has no entry for it: the column's nullable flag alone
  // admits it, whatever the slot's physical kind.
  return kind == Kind::kNull ? column.nullable
                             : kind == kKindOf[static_cast<std::size_t>(column.physical.kind)];
}

Result<std::uint64_t> check_row_values(const RowType& rtype, std::span<const CellValue> values) {
  std::uint64_t length = rtype.row_size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = rtype.column(i);
    const CellValue& v = values[i];
    if (!accepts(c, v.kind())) return std::unexpected(value_kind_mismatch(kind_name(v.kind()), c));
    if (v.kind() != Kind::kBytes) continue;
    // Subtracting cannot wrap: length starts at row_size, at most 65535, and this test keeps it at
    // or below kMaxRowLength.
    if (v.as_bytes().size() > kMaxRowLength - length) {
      return std::unexpected(Report::make(
          RowWriteError::kRowTooLong, fmt::format(fmt::runtime(kRowTooLongText), kMaxRowLength)));
    }
    length += v.as_bytes().size();
  }
  return length;
}

Result<void> Rows::append_row(std::span<const CellValue> values) {
  if (values.size() != rtype_.num_columns()) {
    return std::unexpected(num_values_mismatch(rtype_.num_columns(), values.size()));
  }
  Result<std::uint64_t> length = check_row_values(rtype_, values);
  if (!length) return std::unexpected(std::move(length.error()));

  std::uint8_t* row = nullptr;
  try {
    Result<std::span<std::uint8_t>> added = add_row(*length);
    if (!added) return std::unexpected(std::move(added.error()));
    row = added->data();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Report::make(RowWriteError::kOutOfMemory,
                                        fmt::format(fmt::runtime(kOutOfMemoryText), *length)));
  }

  // The row arrives zeroed: null bits clear, every slot 0.
  std::uint32_t var_offset = rtype_.row_size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = rtype_.column(i);
    const CellValue& v = values[i];
    std::uint8_t* slot = row + c.offset;
    const std::size_t half = c.size / 2;
    switch (v.kind()) {
      case Kind::kNull:
        row[rtype_.null_byte(i)] |= RowType::null_mask(i);
        // An absent variable-length value points at the end of its row's
        // values so far, with length 0.
        if (c.physical.kind == PhysicalType::Kind::kVarlen) {
          // A slot left at 0 would point into the fixed part, and validate_part rejects an offset
          // below row_size without looking at the null bit.
          coding::encode<std::uint32_t>(slot, var_offset);
        }
        break;
      case Kind::kBool:
        coding::encode<std::uint8_t>(slot, v.as_bool() ? 1 : 0);
        break;
      case Kind::kInt:
        // The bit pattern is kept, so -2 in a two-byte slot is stored as 0xFFFE and sign extension
        // gives -2 again.
        encode_int(slot, std::bit_cast<std::uint64_t>(v.as_int()), c.size);
        break;
      case Kind::kUint:
        encode_int(slot, v.as_uint(), c.size);
        break;
      case Kind::kFloat:
        encode_float(slot, v.as_float(), c.size);
        break;
      case Kind::kIPair:
        encode_int(slot, std::bit_cast<std::uint64_t>(v.as_ipair().first), half);
        encode_int(slot + half, std::bit_cast<std::uint64_t>(v.as_ipair().second), half);
        break;
      case Kind::kUPair:
        encode_int(slot, v.as_upair().first, half);
        encode_int(slot + half, v.as_upair().second, half);
        break;
      case Kind::kFPair:
        encode_float(slot, v.as_fpair().first, half);
        encode_float(slot + half, v.as_fpair().second, half);
        break;
      case Kind::kBytes: {
        const std::span<const std::uint8_t> bytes = v.as_bytes();
        // The cast loses nothing, and var_offset cannot wrap below, because check_row_values has
        // bounded the whole row by kMaxRowLength.
        const auto len = static_cast<std::uint32_t>(bytes.size());
        coding::encode<std::uint32_t>(slot, var_offset);
        coding::encode<std::uint32_t>(slot + 4, len);
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (len > 0) std::memcpy(row + var_offset, bytes.data(), len);
        // With row_size 12, values of 3 and 5 bytes land at 12 and 15 and leave var_offset at 20,
        // the length add_row was asked for.
        var_offset += len;
        break;
      }
    }
  }
  return {};
}

}  // namespace krul
