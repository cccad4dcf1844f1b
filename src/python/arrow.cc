#include "python/arrow.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/errors.h"
#include "python/finalize.h"
#include "types/utf8.h"

namespace krul::py {
namespace {

// The structures of the Arrow C data interface (a stable ABI).
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

constexpr std::int64_t kFlagNullable = 2;

// -- schemas ------------------------------------------------------------------

// The format and the element format (for pairs) of a column.
struct ColumnFormat {
  std::string format;
  std::string element;  // non-empty for a fixed-size list of 2
};

std::string scalar_format(PhysicalType::Kind kind, std::uint8_t width) {
  using K = PhysicalType::Kind;
  const bool is_signed = kind == K::kInt || kind == K::kIPair;
  const bool is_float = kind == K::kFloat || kind == K::kFPair;
  if (is_float) return width == 32 ? "f" : "g";
  switch (width) {
    case 8:
      return is_signed ? "c" : "C";
    case 16:
      return is_signed ? "s" : "S";
    case 32:
      return is_signed ? "i" : "I";
    default:
      return is_signed ? "l" : "L";
  }
}

ColumnFormat column_format(const Column& c) {
  using K = PhysicalType::Kind;
  switch (c.physical.kind) {
    case K::kBool:
      return {"b", {}};
    case K::kVarlen:
      return {c.type.tag() == LogicalType::Tag::kText ? "U" : "Z", {}};
    case K::kIPair:
    case K::kUPair:
    case K::kFPair:
      return {"+w:2", scalar_format(c.physical.kind, c.physical.width)};
    default:
      return {scalar_format(c.physical.kind, c.physical.width), {}};
  }
}

struct SchemaData {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* s) {
  auto* data = static_cast<SchemaData*>(s->private_data);
  for (ArrowSchema* child : data->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete data;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags,
                 std::vector<ArrowSchema*> children) {
  auto data = std::make_unique<SchemaData>();
  data->format = std::move(format);
  data->name = std::move(name);
  data->children = std::move(children);
  *out = ArrowSchema{data->format.c_str(),
                     data->name.c_str(),
                     nullptr,
                     flags,
                     static_cast<std::int64_t>(data->children.size()),
                     data->children.empty() ? nullptr : data->children.data(),
                     nullptr,
                     release_schema,
                     data.get()};
  data.release();
}

// Children are owned by a vector until handed to their parent.
using SchemaList = std::vector<std::unique_ptr<ArrowSchema>>;

std::vector<ArrowSchema*> hand_over(SchemaList& list) {
  std::vector<ArrowSchema*> raw;
  raw.reserve(list.size());
  for (auto& s : list) raw.push_back(s.release());
  return raw;
}

void export_schema(const RowType& rtype, ArrowSchema* out) {
  SchemaList columns;
  for (const Column& c : rtype.columns()) {
    const ColumnFormat f = column_format(c);
    SchemaList element;
    if (!f.element.empty()) {
      element.push_back(std::make_unique<ArrowSchema>());
      fill_schema(element.back().get(), f.element, "item", 0, {});
    }
    columns.push_back(std::make_unique<ArrowSchema>());
    fill_schema(columns.back().get(), f.format, c.name, c.nullable ? kFlagNullable : 0,
                hand_over(element));
  }
  fill_schema(out, "+s", "", 0, hand_over(columns));
}

// -- arrays -------------------------------------------------------------------

// Memory handed to the consumer: 64-byte aligned, as Arrow prefers, and left
// unwritten until the builder writes every byte the array covers.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size) : size_(size) {
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + kAlign - 1) / kAlign * kAlign;
    data_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, rounded)));
    if (!data_) throw std::bad_alloc();
  }

  [[nodiscard]] bool present() const { return data_ != nullptr; }
  [[nodiscard]] std::uint8_t* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kAlign = 64;
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

// One Arrow array before it is handed over: its buffers and children. The
// buffers are move-only, so building one never copies column data.
struct ArrayData {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Buffer> buffers;  // an absent validity buffer stands for "no nulls"
  std::vector<ArrayData> children;
};

struct ExportedArray {
  std::vector<Buffer> storage;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) {
  auto* data = static_cast<ExportedArray*>(a->private_data);
  for (ArrowArray* child : data->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete data;
  a->release = nullptr;
}

void export_array(ArrayData&& in, ArrowArray* out) {
  auto data = std::make_unique<ExportedArray>();
  data->storage = std::move(in.buffers);
  for (const Buffer& b : data->storage) data->buffers.push_back(b.data());
  for (ArrayData& child : in.children) {
    auto c = std::make_unique<ArrowArray>();
    export_array(std::move(child), c.get());
    data->children.push_back(c.release());
  }
  *out = ArrowArray{in.length,
                    in.null_count,
                    0,
                    static_cast<std::int64_t>(data->buffers.size()),
                    static_cast<std::int64_t>(data->children.size()),
                    data->buffers.data(),
                    data->children.empty() ? nullptr : data->children.data(),
                    nullptr,
                    release_array,
                    data.get()};
  data.release();
}

// The rows of one part: fixed-size rows back to back, or rows at the start
// offsets of a variable-length part.
struct PartRows {
  const std::uint8_t* data;
  const std::uint32_t* starts;  // null for fixed-size rows
  std::size_t row_size;
  std::size_t count;
  std::size_t bytes;

  explicit PartRows(const RowsBuffer& part)
      : data(part.row_data.data()),
        starts(part.row_offs ? part.row_offs->data() : nullptr),
        row_size(part.row_size),
        count(part.num_rows()),
        bytes(part.row_data.size()) {}

  [[nodiscard]] const std::uint8_t* row(std::size_t i) const {
    return data + (starts != nullptr ? starts[i] : i * row_size);
  }
  [[nodiscard]] std::size_t row_length(std::size_t i) const {
    if (starts == nullptr) return row_size;
    return (i + 1 < count ? starts[i + 1] : bytes) - starts[i];
  }
  [[nodiscard]] bool is_null(std::size_t i, std::size_t column) const {
    return (row(i)[row_size - 1 - column / 8] >> (column % 8) & 1) != 0;
  }
};

// The same rows when the part is known to hold fixed-size rows: the row
// address is plain arithmetic in the copy loops.
struct FixedRows {
  const std::uint8_t* data;
  std::size_t row_size;

  [[nodiscard]] const std::uint8_t* row(std::size_t i) const { return data + i * row_size; }
  [[nodiscard]] std::size_t row_length(std::size_t) const { return row_size; }
};

// Where a variable-length value lies in its row; nothing when the slot
// points outside the row (checked when the rows were built, checked again
// here so that no read leaves the row).
template <class View>
std::optional<std::span<const std::uint8_t>> varlen_value(const View& rows, std::size_t i,
                                                          const Column& c) {
  const std::uint8_t* row = rows.row(i);
  std::uint32_t at = 0;
  std::uint32_t len = 0;
  std::memcpy(&at, row + c.offset, 4);
  std::memcpy(&len, row + c.offset + 4, 4);
  const std::size_t length = rows.row_length(i);
  if (at > length || len > length - at) return std::nullopt;
  return std::span(row + at, len);
}

// A value the export cannot take, reported as to_list() reports it.
struct Fault {
  bool internal = false;  // an unreadable slot rather than invalid UTF-8
  std::string text;
};

std::string unreadable_text(std::size_t column, const RowType& rtype) {
  return fmt::format("unreadable value in column {} of a row of {}", column, rtype.display());
}

// Thrown from a build when a value no longer reads as it did when the part
// was measured; the rows never change, so this is a fault of ours.
struct BuildFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks the variable-length values of one part in to_list()'s order (row by
// row, column by column) and adds up the bytes of each column's values.
std::optional<Fault> measure_part(const RowType& rtype, const RowsBuffer& part,
                                  std::vector<std::uint64_t>& bytes) {
  const auto& columns = rtype.columns();
  bytes.assign(columns.size(), 0);
  std::vector<std::size_t> varlen;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].physical.kind == PhysicalType::Kind::kVarlen) varlen.push_back(i);
  }
  if (varlen.empty()) return std::nullopt;
  const PartRows rows(part);
  for (std::size_t r = 0; r < rows.count; ++r) {
    for (const std::size_t i : varlen) {
      const Column& c = columns[i];
      if (c.nullable && rows.is_null(r, i)) continue;
      const auto value = varlen_value(rows, r, c);
      if (!value) return Fault{true, unreadable_text(i, rtype)};
      if (c.type.tag() == LogicalType::Tag::kText) {
        if (auto bad = utf8::find_error(*value))
          return Fault{false, utf8::describe(*bad, utf8::kDecoderWording)};
      }
      bytes[i] += value->size();
    }
  }
  return std::nullopt;
}

// Fills one column's array block by block. A block starts at a multiple of
// 8 rows, so each block writes whole bytes of the bitmaps.
class ColumnBuilder {
 public:
  ColumnBuilder(const Column& c, std::size_t index, std::size_t count, std::uint64_t varlen_bytes)
      : column_(c), index_(index), count_(count) {
    using K = PhysicalType::Kind;
    if (c.nullable) validity_ = Buffer((count + 7) / 8);
    switch (c.physical.kind) {
      case K::kBool:
        values_ = Buffer((count + 7) / 8);
        break;
      case K::kVarlen: {
        offsets_ = Buffer((count + 1) * sizeof(std::int64_t));
        values_ = Buffer(varlen_bytes);
        const std::int64_t zero = 0;
        std::memcpy(offsets_.data(), &zero, sizeof zero);
        break;
      }
      default:
        values_ = Buffer(count * c.size);
    }
  }

  template <class View>
  void fill(const View& rows, std::size_t begin, std::size_t end) {
    using K = PhysicalType::Kind;
    if (validity_.present()) fill_validity(rows, begin, end);
    switch (column_.physical.kind) {
      case K::kBool:
        fill_bools(rows, begin, end);
        return;
      case K::kVarlen:
        fill_varlen(rows, begin, end);
        return;
      default:
        break;
    }
    switch (column_.size) {
      case 1:
        return copy_slots<1, View>(rows, begin, end);
      case 2:
        return copy_slots<2, View>(rows, begin, end);
      case 4:
        return copy_slots<4, View>(rows, begin, end);
      case 8:
        return copy_slots<8, View>(rows, begin, end);
      case 16:
        return copy_slots<16, View>(rows, begin, end);
      default:
        throw BuildFault(fmt::format("unexpected slot size {}", column_.size));
    }
  }

  ArrayData finish() && {
    using K = PhysicalType::Kind;
    ArrayData out;
    out.length = static_cast<std::int64_t>(count_);
    out.null_count = nulls_;
    out.buffers.push_back(nulls_ != 0 ? std::move(validity_) : Buffer());
    const K kind = column_.physical.kind;
    if (kind == K::kIPair || kind == K::kUPair || kind == K::kFPair) {
      ArrayData element;
      element.length = static_cast<std::int64_t>(2 * count_);
      element.buffers.emplace_back();
      element.buffers.push_back(std::move(values_));
      out.children.push_back(std::move(element));
      return out;
    }
    if (kind == K::kVarlen) out.buffers.push_back(std::move(offsets_));
    out.buffers.push_back(std::move(values_));
    return out;
  }

 private:
  // Bit j of the byte for rows [i, i + 8) from pred(row j); the bits past
  // the last row stay clear. Returns the count of set bits.
  template <class Pred>
  static std::size_t fill_bits(std::uint8_t* bits, std::size_t begin, std::size_t end, Pred pred) {
    std::size_t set = 0;
    for (std::size_t i = begin; i < end; i += 8) {
      const std::size_t stop = std::min(end, i + 8);
      unsigned byte = 0;
      for (std::size_t j = i; j < stop; ++j) byte |= static_cast<unsigned>(pred(j)) << (j - i);
      bits[i / 8] = static_cast<std::uint8_t>(byte);
      set += static_cast<std::size_t>(std::popcount(byte));
    }
    return set;
  }

  template <class View>
  void fill_validity(const View& rows, std::size_t begin, std::size_t end) {
    const std::size_t byte_at = rows.row_size - 1 - index_ / 8;
    const unsigned bit = index_ % 8;
    const std::size_t valid = fill_bits(validity_.data(), begin, end, [&](std::size_t j) {
      return ((rows.row(j)[byte_at] >> bit) & 1u) == 0;
    });
    nulls_ += static_cast<std::int64_t>(end - begin - valid);
  }

  // A null value's slot is copied as it stands: Arrow leaves the value under
  // a null undefined.
  template <class View>
  void fill_bools(const View& rows, std::size_t begin, std::size_t end) {
    const std::size_t at = column_.offset;
    fill_bits(values_.data(), begin, end, [&](std::size_t j) { return rows.row(j)[at] != 0; });
  }

  template <std::size_t Size, class View>
  void copy_slots(const View& rows, std::size_t begin, std::size_t end) {
    std::uint8_t* out = values_.data() + begin * Size;
    const std::size_t at = column_.offset;
    for (std::size_t j = begin; j < end; ++j, out += Size) std::memcpy(out, rows.row(j) + at, Size);
  }

  bool valid(std::size_t j) const {
    return !validity_.present() || (validity_.data()[j / 8] >> (j % 8) & 1) != 0;
  }

  template <class View>
  void fill_varlen(const View& rows, std::size_t begin, std::size_t end) {
    std::uint8_t* offsets = offsets_.data();
    for (std::size_t j = begin; j < end; ++j) {
      if (valid(j)) {
        const auto value = varlen_value(rows, j, column_);
        if (!value || value->size() > values_.size() - end_) {
          throw BuildFault(fmt::format("column {} changed after it was measured", index_));
        }
        if (!value->empty()) std::memcpy(values_.data() + end_, value->data(), value->size());
        end_ += value->size();
      }
      const auto end_offset = static_cast<std::int64_t>(end_);
      std::memcpy(offsets + (j + 1) * sizeof end_offset, &end_offset, sizeof end_offset);
    }
  }

  const Column& column_;
  std::size_t index_;
  std::size_t count_;
  std::int64_t nulls_ = 0;
  std::size_t end_ = 0;  // bytes of variable-length values written
  Buffer validity_;
  Buffer offsets_;
  Buffer values_;
};

// Source bytes per block: small enough that every column's pass over a block
// finds its rows in the cache.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// One record batch of one part, its columns filled block by block in one
// pass over the rows. `varlen_bytes` is measure_part()'s count per column.
ArrayData build_batch(const Rows& rows, const RowsBuffer& part,
                      const std::vector<std::uint64_t>& varlen_bytes) {
  const PartRows source(part);
  const auto& columns = rows.rtype().columns();
  std::vector<ColumnBuilder> builders;
  builders.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    builders.emplace_back(columns[i], i, source.count, varlen_bytes[i]);
  }
  const std::size_t block =
      std::max<std::size_t>(8, kBlockBytes / std::max<std::size_t>(source.row_size, 1) / 8 * 8);
  for (std::size_t begin = 0; begin < source.count; begin += block) {
    const std::size_t end = std::min(source.count, begin + block);
    if (source.starts == nullptr) {
      const FixedRows fixed{source.data, source.row_size};
      for (ColumnBuilder& b : builders) b.fill(fixed, begin, end);
    } else {
      for (ColumnBuilder& b : builders) b.fill(source, begin, end);
    }
  }
  ArrayData batch;
  batch.length = static_cast<std::int64_t>(source.count);
  batch.buffers.emplace_back();
  for (ColumnBuilder& b : builders) batch.children.push_back(std::move(b).finish());
  return batch;
}

// -- the stream ---------------------------------------------------------------

// Batches are built one at a time, as the consumer asks for them: beyond
// what the consumer holds, only the batch being built is alive. Every value
// was checked when the stream was made, so a batch fails only for memory.
struct StreamData {
  SharedRows rows;
  std::vector<std::vector<std::uint64_t>> varlen_bytes;  // per part, per column
  std::optional<ArrayData> first;                        // built when the stream was made
  std::size_t next = 0;
  std::string error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* data = static_cast<StreamData*>(s->private_data);
  try {
    export_schema(data->rows->rtype(), out);
    return 0;
  } catch (...) {
    data->error = "out of memory";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* data = static_cast<StreamData*>(s->private_data);
  const auto& parts = data->rows->buffers();
  if (data->next == parts.size()) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    std::optional<ArrayData> batch = std::move(data->first);
    data->first.reset();
    if (!batch) {
      batch = build_batch(*data->rows, parts[data->next], data->varlen_bytes[data->next]);
    }
    export_array(std::move(*batch), out);
    ++data->next;
    return 0;
  } catch (const BuildFault& fault) {
    try {
      data->error = fault.what();
    } catch (...) {
      data->error.clear();
    }
    return EIO;
  } catch (...) {
    data->error = "out of memory";
    return ENOMEM;
  }
}

const char* stream_last_error(ArrowArrayStream* s) {
  const auto* data = static_cast<StreamData*>(s->private_data);
  return data->error.empty() ? nullptr : data->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

// -- capsules -----------------------------------------------------------------

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kStreamCapsule = "arrow_array_stream";

void free_schema_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that took the schema over left no release callback.
  if (s->release != nullptr) s->release(s);
  delete s;
}

void free_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

}  // namespace

PyObject* arrow_schema_capsule(const Rows& rows) {
  auto schema = std::make_unique<ArrowSchema>();
  export_schema(rows.rtype(), schema.get());
  PyObject* capsule = PyCapsule_New(schema.get(), kSchemaCapsule, free_schema_capsule);
  if (capsule == nullptr) {
    schema->release(schema.get());
    return nullptr;
  }
  schema.release();
  return capsule;
}

PyObject* arrow_stream_capsule(SharedRows rows) {
  auto data = std::make_unique<StreamData>();
  data->rows = std::move(rows);
  std::optional<Fault> fault;
  std::exception_ptr failure;
  // Every value is checked here, so that the stream fails only for memory;
  // the first batch is built here too, without the interpreter lock, which a
  // consumer may hold while it reads the stream.
  wait_without_gil([&] {
    try {
      const Rows& r = *data->rows;
      data->varlen_bytes.resize(r.buffers().size());
      for (std::size_t p = 0; p < r.buffers().size() && !fault; ++p) {
        fault = measure_part(r.rtype(), r.buffers()[p], data->varlen_bytes[p]);
      }
      if (!fault) data->first = build_batch(r, r.buffers().front(), data->varlen_bytes.front());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if (fault) {
    return fault->internal ? raise_internal_fault(fault->text)
                           : raise_text(PyExc_RuntimeError, fault->text);
  }
  auto stream = std::make_unique<ArrowArrayStream>();
  *stream = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release,
                             data.get()};
  data.release();
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, free_stream_capsule);
  if (capsule == nullptr) {
    stream->release(stream.get());
    return nullptr;
  }
  stream.release();
  return capsule;
}

}  // namespace krul::py
