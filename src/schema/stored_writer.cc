/*
 * Builds the stored JSON text of a schema by appending to one string, front to back. The writer
 * keeps no record of nesting, so write_stored must balance the brackets itself and place the
 * commas between array elements, while key places those between object members. A schema in the
 * other form is first converted to the compat record and then takes the same path.
 */
#include "schema/stored_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "types/debug_text.h"

namespace krul::schema {
namespace {

class Writer {
 public:
  // Moves the buffer out, so this must be the last call on a writer.
  std::string take() { return std::move(out_); }

  void raw(std::string_view s) { out_ += s; }

  void string(std::string_view s) {
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
          // there, pass the test and be escaped instead of copied.
          if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  // `"key":`, preceded by a comma unless it opens the object.
  void key(std::string_view k, bool first = false) {
    if (!first) out_ += ',';
    string(k);
    out_ += ':';
  }

  // Uses fmt's default form for the type, so a char would print as a character and a bool as a
  // word, not as decimal digits.
  template <class T>
  void number(T v) {
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }

  // JSON has no literal for NaN or infinity, so writing one as a number would make the whole
  // document unparsable.
  void weight(double w) {
    if (std::isfinite(w)) {
      append_float(out_, w);
    } else {
      out_ += "null";
    }
  }

  void boolean(bool b) { out_ += b ? "true" : "false"; }

 private:
  std::string out_;
};

}  // namespace

std::string write_stored(const CompatSchema& c) {
  Writer w;
  w.raw("{");
  w.key("dbs", true);
  w.string(kStoredDbs);
  w.key("name");
  w.string(c.name);
  w.key("cols");
  w.raw("[");
  // The index test puts commas only between elements, so an empty list gives [] and two columns
  // give [{...},{...}].
  for (std::size_t i = 0; i < c.cols.size(); ++i) {
    if (i > 0) w.raw(",");
    w.raw("{");
    w.key("name", true);
    w.string(c.cols[i].name);
    w.key("type");
    w.string(c.cols[i].type);
    w.key("nullable");
    w.boolean(c.cols[i].nullable);
    w.raw("}");
  }
  w.raw("]");

  const CompatLayout& o = c.options;
  w.key("options");
  w.raw("{");
  w.key("cubef", true);
  w.string(o.cubef);
  w.key("weights");
  w.raw("[");
  for (std::size_t i = 0; i < o.weights.size(); ++i) {
    if (i > 0) w.raw(",");
    w.weight(o.weights[i]);
  }
  w.raw("]");
  // The array order is the output order. Each key takes a leading comma because cubef and weights
  // are already written.
  const std::pair<std::string_view, std::uint32_t> sizes[] = {
      {"bucket_size", o.bucket_size},     {"intree_size", o.intree_size},
      {"page_height", o.page_height},     {"ix_stripe_sz", o.ix_stripe_sz},
      {"if_stripe_sz", o.if_stripe_sz},   {"pgx_stripe_sz", o.pgx_stripe_sz},
      {"pgf_stripe_sz", o.pgf_stripe_sz}, {"bx_stripe_sz", o.bx_stripe_sz},
      {"bf_stripe_sz", o.bf_stripe_sz},
  };
  for (const auto& [k, v] : sizes) {
    w.key(k);
    w.number(v);
  }
  // An absent list leaves the key out altogether, while a present but empty one is written as [].
  if (o.bucket_sort_order) {
    w.key("bucket_sort_order");
    w.raw("[");
    for (std::size_t i = 0; i < o.bucket_sort_order->size(); ++i) {
      if (i > 0) w.raw(",");
      w.number((*o.bucket_sort_order)[i]);
    }
    w.raw("]");
  }
  // Tests presence, not the value: a stored false is still written as false.
  if (o.soft_delete) {
    w.key("soft_delete");
    w.boolean(*o.soft_delete);
  }
  // Closes options and then the outer object; raw does no formatting, so both braces are copied.
  w.raw("}}");
  return w.take();
}

std::string to_stored_text(const Schema& s) { return write_stored(to_compat(s)); }

}  // namespace krul::schema
