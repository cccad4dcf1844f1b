#include "python/arrow.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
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

using Buffer = std::vector<std::uint8_t>;

// One Arrow array before it is handed over: its buffers and children.
struct ArrayData {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Buffer> buffers;  // an empty validity buffer stands for "no nulls"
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
  for (std::size_t i = 0; i < data->storage.size(); ++i) {
    const bool absent_validity = i == 0 && data->storage[i].empty();
    data->buffers.push_back(absent_validity ? nullptr : data->storage[i].data());
  }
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

bool is_null(std::span<const std::uint8_t> row, std::size_t row_size, std::size_t column) {
  return (row[row_size - 1 - column / 8] >> (column % 8) & 1) != 0;
}

void set_bit(Buffer& bits, std::size_t i) {
  bits[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
}

// The text of to_list()'s error for invalid UTF-8.
std::string utf8_error_text(const utf8::Utf8Error& bad) {
  return bad.error_len
             ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad.error_len,
                           bad.valid_up_to)
             : fmt::format("incomplete utf-8 byte sequence from index {}", bad.valid_up_to);
}

// One column of one part, in one pass over its rows. Returns the error text
// of invalid UTF-8 in a text column, empty otherwise.
std::string build_column(const RowsBuffer& part, std::size_t index, const Column& c,
                         ArrayData& out) {
  using K = PhysicalType::Kind;
  const std::size_t n = part.num_rows();
  const std::size_t row_size = part.row_size;
  out.length = static_cast<std::int64_t>(n);
  Buffer validity;
  if (c.nullable) validity.assign((n + 7) / 8, 0);
  auto valid = [&](std::span<const std::uint8_t> row, std::size_t i) {
    if (!c.nullable) return true;
    if (is_null(row, row_size, index)) {
      ++out.null_count;
      return false;
    }
    set_bit(validity, i);
    return true;
  };

  if (c.physical.kind == K::kBool) {
    Buffer values((n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = part.row(i);
      if (valid(row, i) && row[c.offset] != 0) set_bit(values, i);
    }
    out.buffers = {std::move(validity), std::move(values)};
  } else if (c.physical.kind == K::kVarlen) {
    const bool text = c.type.tag() == LogicalType::Tag::kText;
    Buffer offsets((n + 1) * sizeof(std::int64_t));
    Buffer bytes;
    std::int64_t end = 0;
    std::memcpy(offsets.data(), &end, sizeof end);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = part.row(i);
      if (valid(row, i)) {
        std::uint32_t at = 0;
        std::uint32_t len = 0;
        std::memcpy(&at, row.data() + c.offset, 4);
        std::memcpy(&len, row.data() + c.offset + 4, 4);
        const auto value = row.subspan(at, len);  // bounds checked when the rows were built
        if (text) {
          if (auto bad = utf8::find_error(value)) return utf8_error_text(*bad);
        }
        bytes.insert(bytes.end(), value.begin(), value.end());
        end += len;
      }
      std::memcpy(offsets.data() + (i + 1) * sizeof end, &end, sizeof end);
    }
    out.buffers = {std::move(validity), std::move(offsets), std::move(bytes)};
  } else {
    // Fixed-size values: one slot per row; a pair becomes a list of two.
    const std::size_t size = c.size;
    Buffer values(n * size);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = part.row(i);
      if (valid(row, i)) std::memcpy(values.data() + i * size, row.data() + c.offset, size);
    }
    const bool pair = c.physical.kind == K::kIPair || c.physical.kind == K::kUPair ||
                      c.physical.kind == K::kFPair;
    if (pair) {
      ArrayData element;
      element.length = static_cast<std::int64_t>(2 * n);
      element.buffers = {Buffer{}, std::move(values)};
      out.buffers = {std::move(validity)};
      out.children.push_back(std::move(element));
    } else {
      out.buffers = {std::move(validity), std::move(values)};
    }
  }
  if (out.null_count == 0) out.buffers[0].clear();
  return {};
}

// One record batch per part.
std::string build_batch(const Rows& rows, const RowsBuffer& part, ArrayData& out) {
  out.length = static_cast<std::int64_t>(part.num_rows());
  out.buffers = {Buffer{}};
  const auto& columns = rows.rtype().columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ArrayData column;
    std::string error = build_column(part, i, columns[i], column);
    if (!error.empty()) return error;
    out.children.push_back(std::move(column));
  }
  return {};
}

// -- the stream ---------------------------------------------------------------

struct StreamData {
  SharedRows rows;
  std::vector<ArrayData> batches;
  std::size_t next = 0;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    export_schema(static_cast<StreamData*>(s->private_data)->rows->rtype(), out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* data = static_cast<StreamData*>(s->private_data);
  if (data->next == data->batches.size()) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    export_array(std::move(data->batches[data->next]), out);
    ++data->next;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

const char* stream_last_error(ArrowArrayStream*) { return "out of memory"; }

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
  std::string error;
  std::exception_ptr failure;
  wait_without_gil([&] {
    try {
      for (const RowsBuffer& part : data->rows->buffers()) {
        ArrayData batch;
        error = build_batch(*data->rows, part, batch);
        if (!error.empty()) break;
        data->batches.push_back(std::move(batch));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if (!error.empty()) return raise_text(PyExc_RuntimeError, error);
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
