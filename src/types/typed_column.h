// types/typed_column.h
//
// Reading a fixed-size column of Rows straight into values of its physical
// type, for callers that know the column's type and want no CellValue per
// cell: a block of an i32 column lands in a std::span<std::int32_t>, a range
// of f64 in a std::span<std::array<double, 2>> (first, then second). The type
// is checked once per call; the loop then moves each slot with one load and
// one store, whatever the slot's alignment in the row.
//
// Nullable columns need a validity output: one byte per value, 1 where the
// value is present and 0 where its null bit is set; a null value is written
// as T{} (zero), whatever its slot holds. Without a validity output a
// nullable column is refused, so that no caller reads a null as a number by
// accident.
//
// Like every const member of Rows, safe to run in parallel on shared rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>

#include "types/coding.h"
#include "types/physical_type.h"
#include "types/report.h"
#include "types/rows.h"

namespace krul {

// The physical kind and slot size that T reads, and the name used in error
// texts. Defined for bool, the fixed-width integers, float, double, and
// std::array<E, 2> of those numbers (a pair); nothing else.
template <class T>
struct SlotValue;

namespace detail {

template <PhysicalType::Kind K, std::size_t N>
struct SlotKindOf {
  static constexpr PhysicalType::Kind kKind = K;
  static constexpr std::size_t kSize = N;
};

template <class E>
constexpr PhysicalType::Kind scalar_kind() {
  if constexpr (std::is_floating_point_v<E>) {
    return PhysicalType::Kind::kFloat;
  } else if constexpr (std::is_signed_v<E>) {
    return PhysicalType::Kind::kInt;
  } else {
    return PhysicalType::Kind::kUint;
  }
}

template <class E>
constexpr PhysicalType::Kind pair_kind() {
  if constexpr (std::is_floating_point_v<E>) {
    return PhysicalType::Kind::kFPair;
  } else if constexpr (std::is_signed_v<E>) {
    return PhysicalType::Kind::kIPair;
  } else {
    return PhysicalType::Kind::kUPair;
  }
}

template <class E>
concept SlotNumber = std::is_same_v<E, std::int8_t> || std::is_same_v<E, std::int16_t> ||
    std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::int64_t> ||
    std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::uint16_t> ||
    std::is_same_v<E, std::uint32_t> || std::is_same_v<E, std::uint64_t> ||
    std::is_same_v<E, float> || std::is_same_v<E, double>;

}  // namespace detail

template <>
struct SlotValue<bool> : detail::SlotKindOf<PhysicalType::Kind::kBool, 1> {};
template <detail::SlotNumber E>
struct SlotValue<E> : detail::SlotKindOf<detail::scalar_kind<E>(), sizeof(E)> {};
template <detail::SlotNumber E>
struct SlotValue<std::array<E, 2>> : detail::SlotKindOf<detail::pair_kind<E>(), 2 * sizeof(E)> {
  static_assert(sizeof(std::array<E, 2>) == 2 * sizeof(E));
};

template <class T>
concept SlotReadable = requires {
  SlotValue<T>::kKind;
  SlotValue<T>::kSize;
};

// Where the slots of one column lie over a run of rows of one part; made by
// column_slots once the run, the column and the type have been checked.
struct ColumnSlots {
  const std::uint8_t* first = nullptr;  // the first row's slot (fixed parts)
  std::size_t stride = 0;               // row_size (fixed parts)
  // Variable-length parts: the run's row starts and the part's bytes; each
  // slot is data + offs[i] + offset.
  const std::uint32_t* offs = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t offset = 0;      // of the slot in the row
  std::size_t null_byte = 0;   // in the row; meaningful when nullable
  std::uint8_t null_mask = 0;  // 0 when the column is not nullable
};

// Checks a typed read of column `col` over rows [first, first + count) of
// part `part`: both in range, the column's physical kind and slot size
// those of `kind` and `size` (a "point" slot is an f64 pair, a "bool" slot
// only reads as bool), and a validity output of `valid_size` entries, either
// none for a column that is not nullable or exactly `count`. Failures are
// GenericError::kInvalidInput with a text naming the fault, e.g. "column 1
// (b f64) cannot be read as i32".
[[nodiscard]] Result<ColumnSlots> column_slots(
    const Rows& rows, std::size_t part, std::size_t col, std::size_t first, std::size_t count,
    PhysicalType::Kind kind, std::size_t size, std::size_t valid_size,
    std::source_location where = std::source_location::current());

namespace detail {

template <class T>
inline T load_slot(const std::uint8_t* s) {
  if constexpr (std::is_same_v<T, bool>) {
    // A bool slot holds any byte; every non-zero one reads as true.
    return *s != 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return coding::decode<T>(s);
  } else {
    using E = typename T::value_type;
    return T{coding::decode<E>(s), coding::decode<E>(s + sizeof(E))};
  }
}

}  // namespace detail

// Reads column `col` of rows [first, first + out.size()) of part `part` into
// `out`, each value as RowView::column reads the slot (a bool slot is true
// for any non-zero byte) but in T itself, not widened. `valid`, when not
// empty, must have out.size() entries and receives 1 per present value and
// 0 per null; it must be given for a nullable column. Fails without writing
// anything when column_slots fails. Fixed-size columns of variable-length
// row types ("point", or numbers beside a text) read too, through the
// rows' start offsets.
template <SlotReadable T, std::size_t N>
[[nodiscard]] Result<void> read_typed_column(
    const Rows& rows, std::size_t part, std::size_t col, std::size_t first, std::span<T, N> out,
    std::span<std::uint8_t> valid = {},
    std::source_location where = std::source_location::current()) {
  Result<ColumnSlots> found = column_slots(rows, part, col, first, out.size(), SlotValue<T>::kKind,
                                           SlotValue<T>::kSize, valid.size(), where);
  if (!found) return std::unexpected(std::move(found.error()));
  if (out.empty()) return {};
  const ColumnSlots& c = *found;
  if (c.offs == nullptr) {
    const std::uint8_t* s = c.first;
    for (T& v : out) {
      v = detail::load_slot<T>(s);
      s += c.stride;
    }
    if (c.null_mask != 0) {
      const std::uint8_t* n = c.first - c.offset + c.null_byte;
      for (std::size_t i = 0; i < out.size(); ++i, n += c.stride) {
        const bool present = (*n & c.null_mask) == 0;
        valid[i] = present;
        if (!present) out[i] = T{};
      }
      return {};
    }
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint8_t* row = c.data + c.offs[i];
      out[i] = detail::load_slot<T>(row + c.offset);
      if (c.null_mask != 0) {
        const bool present = (row[c.null_byte] & c.null_mask) == 0;
        valid[i] = present;
        if (!present) out[i] = T{};
      }
    }
    if (c.null_mask != 0) return {};
  }
  for (std::uint8_t& v : valid) v = 1;
  return {};
}

}  // namespace krul
