// Rows into Python values: one tuple per row, and the packed bytes of
// fixed-size rows.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "python/errors.h"
#include "python/finalize.h"
#include "python/rows.h"
#include "types/log.h"
#include "types/utf8.h"

namespace krul::py {
namespace {

constexpr std::string_view kLogTarget = "halvorin_types::py";

// Copies at least this large run without the interpreter lock.
constexpr std::size_t kUnlockedCopyBytes = std::size_t{1} << 20;

PyObject* decode_text(std::span<const std::uint8_t> bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  // The interpreter's decoder accepts exactly the UTF-8 that our check
  // accepts; only the message is ours.
  const std::optional<utf8::Utf8Error> bad = utf8::find_error(bytes);
  if (!bad) return nullptr;
  PyErr_Clear();
  return raise_text(PyExc_RuntimeError, utf8::describe(*bad, utf8::kDecoderWording));
}

// Takes both references.
PyObject* pair(PyObject* first, PyObject* second) {
  Ref a = Ref::steal(first);
  Ref b = Ref::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

PyObject* cell_to_python(const Column& column, const CellValue& v) {
  using Kind = CellValue::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      Py_RETURN_NONE;
    case Kind::kBool:
      return PyBool_FromLong(v.as_bool());
    case Kind::kInt:
      return PyLong_FromLongLong(v.as_int());
    case Kind::kUint:
      return PyLong_FromUnsignedLongLong(v.as_uint());
    case Kind::kFloat:
      return PyFloat_FromDouble(v.as_float());
    case Kind::kIPair: {
      const auto [a, b] = v.as_ipair();
      return pair(PyLong_FromLongLong(a), PyLong_FromLongLong(b));
    }
    case Kind::kUPair: {
      const auto [a, b] = v.as_upair();
      return pair(PyLong_FromUnsignedLongLong(a), PyLong_FromUnsignedLongLong(b));
    }
    case Kind::kFPair: {
      const auto [a, b] = v.as_fpair();
      return pair(PyFloat_FromDouble(a), PyFloat_FromDouble(b));
    }
    case Kind::kBytes: {
      const std::span<const std::uint8_t> bytes = v.as_bytes();
      if (column.type.tag() == LogicalType::Tag::kText) return decode_text(bytes);
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
    }
  }
  return raise_internal_fault("unknown cell value kind");
}

}  // namespace

namespace {

template <class T>
PyObject* read_int(const std::uint8_t* slot) {
  T v;
  std::memcpy(&v, slot, sizeof v);
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(v);
  } else {
    return PyLong_FromUnsignedLongLong(v);
  }
}

template <class T>
PyObject* read_float(const std::uint8_t* slot) {
  T v;
  std::memcpy(&v, slot, sizeof v);
  return PyFloat_FromDouble(v);
}

PyObject* read_bool(const std::uint8_t* slot) { return PyBool_FromLong(*slot != 0); }

// The direct reader of a fixed-size scalar slot, as the cell value would
// read it; null for every other column.
PyObject* (*fast_reader(const PhysicalType& p))(const std::uint8_t*) {
  using K = PhysicalType::Kind;
  switch (p.kind) {
    case K::kBool:
      return read_bool;
    case K::kInt:
      return p.width == 8    ? read_int<std::int8_t>
             : p.width == 16 ? read_int<std::int16_t>
             : p.width == 32 ? read_int<std::int32_t>
                             : read_int<std::int64_t>;
    case K::kUint:
      return p.width == 8    ? read_int<std::uint8_t>
             : p.width == 16 ? read_int<std::uint16_t>
             : p.width == 32 ? read_int<std::uint32_t>
                             : read_int<std::uint64_t>;
    case K::kFloat:
      return p.width == 32 ? read_float<float> : read_float<double>;
    default:
      return nullptr;
  }
}

}  // namespace

TupleMaker::TupleMaker(const RowType& rtype) : row_size_(rtype.row_size()) {
  for (const Column& c : rtype.columns()) {
    columns_.push_back({fast_reader(c.physical), c.offset, c.nullable});
  }
}

PyObject* TupleMaker::make(const RowView& row) const {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(columns_.size())));
  if (!tuple) return nullptr;
  const std::uint8_t* bytes = row.bytes().data();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const ColumnReader& c = columns_[i];
    PyObject* value = nullptr;
    if (c.fast != nullptr) {
      const bool null = c.nullable && ((bytes[row_size_ - 1 - i / 8] >> (i % 8)) & 1) != 0;
      value = null ? Ref::borrow(Py_None).release() : c.fast(bytes + c.offset);
    } else {
      // Rows are checked when they are built, so every slot reads.
      std::optional<CellValue> cell = row.column(i);
      if (!cell) {
        return raise_internal_fault(
            fmt::format("unreadable value in column {} of a row of {}", i, row.rtype().display()));
      }
      value = cell_to_python(row.rtype().column(i), *cell);
    }
    if (value == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), value);
  }
  return tuple.release();
}

PyObject* row_to_tuple(const RowView& row) { return TupleMaker(row.rtype()).make(row); }

PyObject* rows_to_bytes(const Rows& rows) {
  const RowType& rtype = rows.rtype();
  if (rtype.any_nullable() || rtype.is_varlen()) {
    return raise_text(PyExc_ValueError, "All column types must be non-nullable and of fixed size");
  }
  log::warn(kLogTarget, "Realigning rows, which involves a lot of copying!");
  const std::size_t packed = rtype.unaligned_size();
  // At most the bytes the rows occupy, as packed <= row_size.
  const std::size_t size = rows.len() * packed;
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return nullptr;
  char* dst = PyBytes_AsString(out.get());
  if (dst == nullptr) return nullptr;
  auto copy = [&rows, dst, packed] {
    char* at = dst;
    for (const RowView row : rows) {
      std::memcpy(at, row.bytes().data(), packed);
      at += packed;
    }
  };
  if (size >= kUnlockedCopyBytes) {
    // Nothing else can see the new bytes object yet, and the rows never change.
    wait_without_gil(copy);
  } else {
    copy();
  }
  return out.release();
}

}  // namespace krul::py
