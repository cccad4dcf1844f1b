#include "schema/stored_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "types/debug_text.h"

namespace krul::schema {
namespace {

using Json = nlohmann::json;

// The library's error id for a number too large for a double.
constexpr int kNumberOverflowId = 406;

// What the value at the current place must be.
enum class Want : std::uint8_t {
  kSkip,  // an unknown key's value or an extra array element: any JSON
  kString,
  kBool,
  kOptBool,
  kU32,
  kOptU32,
  kU64,
  kF64,
  kWeights,    // array of kF64
  kSortOrder,  // array of kU64, or null
  kColumns,    // array of kColumn
  kSchema,
  kColumn,
  kLayout,
};

// A scalar member's value once checked against its Want: the string (taken
// over by the setter), the boolean, the whole number or the real number.
struct Scalar {
  std::string* str = nullptr;
  bool flag = false;
  std::uint64_t whole = 0;
  double real = 0;

  std::uint32_t u32() const { return static_cast<std::uint32_t>(whole); }
};

// Puts a checked scalar into the member it belongs to; a column's members go
// to the last column opened.
using Setter = void (*)(CompatSchema&, Scalar&);

// One member of a struct: its name, what its value must be, whether it must
// be present, and (for scalars) where its value goes. Arrays and structs
// have no setter: opening them makes their place (open()).
struct Field {
  std::string_view name;
  Want want;
  bool required;
  Setter set = nullptr;
};

constexpr Field kSchemaFields[] = {
    {"dbs", Want::kString, true, [](CompatSchema& s, Scalar& v) { s.dbs = std::move(*v.str); }},
    {"name", Want::kString, true, [](CompatSchema& s, Scalar& v) { s.name = std::move(*v.str); }},
    {"cols", Want::kColumns, true},
    {"options", Want::kLayout, true},
};
constexpr Field kColumnFields[] = {
    {"name", Want::kString, true,
     [](CompatSchema& s, Scalar& v) { s.cols.back().name = std::move(*v.str); }},
    {"type", Want::kString, true,
     [](CompatSchema& s, Scalar& v) { s.cols.back().type = std::move(*v.str); }},
    {"nullable", Want::kBool, true,
     [](CompatSchema& s, Scalar& v) { s.cols.back().nullable = v.flag; }},
};
constexpr Field kLayoutFields[] = {
    {"cubef", Want::kString, true,
     [](CompatSchema& s, Scalar& v) { s.options.cubef = std::move(*v.str); }},
    {"weights", Want::kWeights, true},
    {"bucket_size", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.bucket_size = v.u32(); }},
    {"intree_size", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.intree_size = v.u32(); }},
    {"page_height", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.page_height = v.u32(); }},
    {"ix_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.ix_stripe_sz = v.u32(); }},
    {"if_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.if_stripe_sz = v.u32(); }},
    {"pgx_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.pgx_stripe_sz = v.u32(); }},
    {"pgf_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.pgf_stripe_sz = v.u32(); }},
    {"bx_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.bx_stripe_sz = v.u32(); }},
    {"bf_stripe_sz", Want::kU32, true,
     [](CompatSchema& s, Scalar& v) { s.options.bf_stripe_sz = v.u32(); }},
    {"bucket_sort_order", Want::kSortOrder, false},
    {"sf_stripe_sz", Want::kOptU32, false,
     [](CompatSchema& s, Scalar& v) { s.options.sf_stripe_sz = v.u32(); }},
    {"sx_stripe_sz", Want::kOptU32, false,
     [](CompatSchema& s, Scalar& v) { s.options.sx_stripe_sz = v.u32(); }},
    {"soft_delete", Want::kOptBool, false,
     [](CompatSchema& s, Scalar& v) { s.options.soft_delete = v.flag; }},
};

bool is_struct(Want w) { return w == Want::kSchema || w == Want::kColumn || w == Want::kLayout; }
bool is_array(Want w) {
  return w == Want::kWeights || w == Want::kSortOrder || w == Want::kColumns;
}

std::span<const Field> fields_of(Want w) {
  switch (w) {
    case Want::kSchema:
      return kSchemaFields;
    case Want::kColumn:
      return kColumnFields;
    default:
      return kLayoutFields;
  }
}

std::string_view struct_name(Want w) {
  switch (w) {
    case Want::kSchema:
      return "CompatSchema";
    case Want::kColumn:
      return "CompatColumn";
    default:
      return "CompatLayout";
  }
}

std::string expected(Want w) {
  switch (w) {
    case Want::kString:
      return "a string";
    case Want::kBool:
    case Want::kOptBool:
      return "a boolean";
    case Want::kU32:
    case Want::kOptU32:
      return "u32";
    case Want::kU64:
      return "u64";
    case Want::kF64:
      return "f64";
    case Want::kWeights:
    case Want::kSortOrder:
    case Want::kColumns:
      return "a sequence";
    default:
      return fmt::format("struct {}", struct_name(w));
  }
}

// A JSON scalar as the parser delivered it.
struct Value {
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString } kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string* s = nullptr;

  std::string describe() const {
    std::string out;
    switch (kind) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return fmt::format("boolean `{}`", b);
      case Kind::kInt:
        return fmt::format("integer `{}`", i);
      case Kind::kUint:
        return fmt::format("integer `{}`", u);
      case Kind::kFloat:
        out = "floating point `";
        append_float(out, f);
        return out + "`";
      case Kind::kString:
        out = "string ";
        append_quoted(out, *s);
        return out;
    }
    return "null";
  }
};

// A char iterator that publishes how far the parser has read, so that the
// handler can tell where in the text each value ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** mark_;
};

// One open array or object.
struct Frame {
  enum class Kind : std::uint8_t { kStruct, kSeqStruct, kArray, kSkip } kind;
  Want want;               // the struct or array being read
  int field = -1;          // kStruct: the member whose value comes next; -1 unknown
  bool pending = false;    // kStruct: a key has been read, its value not yet
  std::uint32_t seen = 0;  // kStruct: members read so far, one bit each
  std::size_t count = 0;   // kSeqStruct, kArray: values read so far
  std::string key;         // kStruct: the last key read
};

// The SAX handler. Every callback returns false once an error is recorded,
// which stops the parser.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), mark_(text.data()) {}

  const char** mark() { return &mark_; }
  CompatSchema take() { return std::move(result_); }
  Report take_error() { return std::move(*error_); }
  bool failed() const { return error_.has_value(); }

  bool reject_bom() {
    return fail(StoredFormError::kSyntax, std::string(kByteOrderMarkText), 1, true);
  }
  bool reject_trailing_nul(std::size_t at) {
    return fail(StoredFormError::kSyntax, std::string(kTrailingCharactersText), at, false);
  }

  // nlohmann::json SAX interface.
  bool null() { return scalar({Value::Kind::kNull}, offset()); }
  bool boolean(bool v) { return scalar({Value::Kind::kBool, v}, offset()); }
  bool number_integer(Json::number_integer_t v) {
    return scalar({Value::Kind::kInt, false, v}, number_offset());
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar({Value::Kind::kUint, false, 0, v}, number_offset());
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return scalar({Value::Kind::kFloat, false, 0, 0, v}, number_offset());
  }
  bool string(Json::string_t& v) {
    return scalar({Value::Kind::kString, false, 0, 0, 0, &v}, offset());
  }
  bool binary(Json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k);
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex);

 private:
  std::size_t offset() const { return static_cast<std::size_t>(mark_ - text_.data()); }
  // The parser reads one byte past a number before handing it over; a
  // number always ends in a digit.
  std::size_t number_offset() const {
    std::size_t at = offset();
    if (at > 0 && (text_[at - 1] < '0' || text_[at - 1] > '9')) --at;
    return at;
  }

  Want want_here() const;
  bool scalar(const Value& v, std::size_t at);
  bool store(const Value& v, Want w, std::size_t at);
  bool open(bool is_object);
  bool close();
  void value_done();

  bool type_error(const std::string& got, Want w, std::size_t at) {
    return fail(StoredFormError::kInvalidType,
                fmt::format(fmt::runtime(kInvalidTypeText), got, expected(w)), at, true);
  }
  bool value_error(const Value& v, Want w, std::size_t at) {
    return fail(StoredFormError::kInvalidValue,
                fmt::format(fmt::runtime(kInvalidValueText), v.describe(), expected(w)), at, true);
  }
  bool fail(StoredFormError kind, std::string message, std::size_t at, bool with_member);
  std::string path(bool with_member) const;

  std::string_view text_;
  const char* mark_;  // the parser has read everything before this
  std::vector<Frame> stack_;
  CompatSchema result_;
  std::optional<Report> error_;
};

Want Reader::want_here() const {
  if (stack_.empty()) return Want::kSchema;
  const Frame& top = stack_.back();
  switch (top.kind) {
    case Frame::Kind::kSkip:
      return Want::kSkip;
    case Frame::Kind::kStruct:
      return top.field < 0 ? Want::kSkip : fields_of(top.want)[top.field].want;
    case Frame::Kind::kSeqStruct: {
      const std::span<const Field> fields = fields_of(top.want);
      return top.count < fields.size() ? fields[top.count].want : Want::kSkip;
    }
    case Frame::Kind::kArray:
      return top.want == Want::kWeights     ? Want::kF64
             : top.want == Want::kSortOrder ? Want::kU64
                                            : Want::kColumn;
  }
  return Want::kSkip;
}

bool Reader::scalar(const Value& v, std::size_t at) {
  const Want w = want_here();
  if (w != Want::kSkip && !store(v, w, at)) return false;
  value_done();
  return true;
}

// Checks `v` against `w` and puts it into the member or element it belongs
// to.
bool Reader::store(const Value& v, Want w, std::size_t at) {
  using K = Value::Kind;
  const bool null = v.kind == K::kNull;
  if ((w == Want::kOptU32 || w == Want::kOptBool || w == Want::kSortOrder) && null) return true;

  Scalar got;
  switch (w) {
    case Want::kString:
      if (v.kind != K::kString) return type_error(v.describe(), w, at);
      got.str = v.s;
      break;
    case Want::kBool:
    case Want::kOptBool:
      if (v.kind != K::kBool) return type_error(v.describe(), w, at);
      got.flag = v.b;
      break;
    case Want::kU32:
    case Want::kOptU32:
    case Want::kU64: {
      if (v.kind == K::kInt) return value_error(v, w, at);
      if (v.kind != K::kUint) return type_error(v.describe(), w, at);
      const std::uint64_t max =
          w == Want::kU64 ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFFu;
      if (v.u > max) return value_error(v, w, at);
      got.whole = v.u;
      break;
    }
    case Want::kF64:
      if (v.kind == K::kInt) {
        got.real = static_cast<double>(v.i);
      } else if (v.kind == K::kUint) {
        got.real = static_cast<double>(v.u);
      } else if (v.kind == K::kFloat) {
        got.real = v.f;
      } else {
        return type_error(v.describe(), w, at);
      }
      break;
    default:  // arrays and structs
      return type_error(v.describe(), w, at);
  }

  const Frame& top = stack_.back();
  if (top.kind == Frame::Kind::kArray) {
    if (w == Want::kF64) {
      result_.options.weights.push_back(got.real);
    } else {
      result_.options.bucket_sort_order->push_back(got.whole);
    }
    return true;
  }
  const std::size_t field =
      top.kind == Frame::Kind::kStruct ? static_cast<std::size_t>(top.field) : top.count;
  // Every scalar member has a setter; arrays and structs never get here.
  if (const Setter set = fields_of(top.want)[field].set; set != nullptr) set(result_, got);
  return true;
}

bool Reader::open(bool is_object) {
  const std::size_t at = offset();
  if (stack_.size() >= kMaxStoredDepth) {
    return fail(StoredFormError::kTooDeep, std::string(kTooDeepText), at, true);
  }
  const Want w = want_here();
  if (w == Want::kSkip) {
    stack_.push_back({Frame::Kind::kSkip, w});
  } else if (is_struct(w)) {
    stack_.push_back({is_object ? Frame::Kind::kStruct : Frame::Kind::kSeqStruct, w});
    if (w == Want::kColumn) result_.cols.emplace_back();
  } else if (is_array(w) && !is_object) {
    stack_.push_back({Frame::Kind::kArray, w});
    if (w == Want::kSortOrder) result_.options.bucket_sort_order.emplace();
  } else {
    return type_error(is_object ? "map" : "sequence", w, at);
  }
  return true;
}

bool Reader::close() {
  const std::size_t at = offset();
  const Frame& top = stack_.back();
  if (top.kind == Frame::Kind::kStruct) {
    const std::span<const Field> fields = fields_of(top.want);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && (top.seen & (1u << i)) == 0) {
        return fail(StoredFormError::kMissingField,
                    fmt::format(fmt::runtime(kMissingFieldText), fields[i].name), at, false);
      }
    }
  } else if (top.kind == Frame::Kind::kSeqStruct) {
    const std::size_t n = fields_of(top.want).size();
    if (top.count != n) {
      return fail(StoredFormError::kInvalidLength,
                  fmt::format(fmt::runtime(kInvalidLengthText), top.count,
                              fmt::format("struct {} with {} elements", struct_name(top.want), n)),
                  at, false);
    }
  }
  stack_.pop_back();
  value_done();
  return true;
}

void Reader::value_done() {
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.kind == Frame::Kind::kStruct) {
    top.field = -1;
    top.pending = false;
  } else if (top.kind != Frame::Kind::kSkip) {
    ++top.count;
  }
}

bool Reader::key(Json::string_t& k) {
  Frame& top = stack_.back();
  if (top.kind != Frame::Kind::kStruct) return true;  // inside a skipped value
  top.key = k;
  top.pending = true;
  top.field = -1;
  const std::span<const Field> fields = fields_of(top.want);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != k) continue;
    if ((top.seen & (1u << i)) != 0) {
      return fail(StoredFormError::kDuplicateField,
                  fmt::format(fmt::runtime(kDuplicateFieldText), fields[i].name), offset(), true);
    }
    top.seen |= 1u << i;
    top.field = static_cast<int>(i);
    break;
  }
  return true;
}

bool Reader::parse_error(std::size_t position, const std::string& last_token,
                         const nlohmann::detail::exception& ex) {
  // The library's text reads "[json.exception.parse_error.101] parse error
  // at line 1, column 2: syntax error while parsing value - invalid literal;
  // last read: 'tru'". Keep the description only: the position is ours, and
  // the last-read bytes may be anything, invalid UTF-8 included.
  std::string m = ex.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    const std::size_t p = m.find("] ");
    if (p != std::string::npos) m.erase(0, p + 2);
  }
  if (m.rfind("parse error", 0) == 0) {
    const std::size_t p = m.find(": ");
    if (p != std::string::npos) m.erase(0, p + 2);
  }
  if (ex.id == kNumberOverflowId) m = std::string(kNumberOutOfRangeText);
  const std::string last_read = "; last read: '" + last_token + "'";
  if (const std::size_t p = m.find(last_read); p != std::string::npos) m.erase(p, last_read.size());
  for (char& c : m) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return fail(StoredFormError::kSyntax, std::move(m), std::min(position, text_.size()), true);
}

bool Reader::fail(StoredFormError kind, std::string message, std::size_t at, bool with_member) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = at - line_start;
  fmt::format_to(std::back_inserter(message), fmt::runtime(kAtPositionText), line, column);
  error_ = Report::make(kind, std::move(message))
               .context(StoredFormError::kLocation,
                        fmt::format(fmt::runtime(kLocationText), path(with_member), line, column));
  return false;
}

// "$", then ".key" for each open object's member and "[i]" for each open
// array's element; `with_member` includes the member or element of the
// innermost frame. Skipped values add nothing.
std::string Reader::path(bool with_member) const {
  std::string p = "$";
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    const bool inner = i + 1 < stack_.size();
    if (f.kind == Frame::Kind::kSkip) break;
    if (f.kind == Frame::Kind::kStruct) {
      if (inner || (with_member && f.pending)) fmt::format_to(std::back_inserter(p), ".{}", f.key);
    } else if (inner || with_member) {
      fmt::format_to(std::back_inserter(p), "[{}]", f.count);
    }
  }
  return p;
}

}  // namespace

Result<CompatSchema> parse_stored(std::string_view text) {
  Reader reader(text);
  if (text.starts_with("\xEF\xBB\xBF")) {
    reader.reject_bom();
    return std::unexpected(reader.take_error());
  }
  const char** mark = reader.mark();
  const bool ok = Json::sax_parse(TrackingIterator(text.data(), mark),
                                  TrackingIterator(text.data() + text.size(), mark), &reader);
  if (!ok || reader.failed()) {
    if (!reader.failed()) {
      return std::unexpected(
          Report::make(StoredFormError::kSyntax, "stored schema reading stopped early"));
    }
    return std::unexpected(reader.take_error());
  }
  // The parser takes a NUL byte for the end of the input. Inside a string it
  // is an error already; after the document it would hide what follows. Like
  // the parser, report the position just past the offending byte.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    reader.reject_trailing_nul(nul + 1);
    return std::unexpected(reader.take_error());
  }
  return reader.take();
}

}  // namespace krul::schema
