/*
 * Builds, compares and prints metadata values. Printing is mutually recursive: append_map() calls
 * append_debug() for each entry, which calls append_map() again for an Obj, and all of them append
 * to the one string the caller passed in.
 */
#include "types/metadata.h"

#include <fmt/format.h>

#include "types/debug_text.h"

namespace krul {

MetadataValue MetadataValue::obj(Metadata v) {
  return MetadataValue(std::shared_ptr<const Metadata>(std::make_shared<Metadata>(std::move(v))));
}

void MetadataValue::append_debug(std::string& out) const {
  switch (kind()) {
    case Kind::kInt:
      fmt::format_to(std::back_inserter(out), "Int({})", as_int());
      break;
    case Kind::kUint:
      fmt::format_to(std::back_inserter(out), "Uint({})", as_uint());
      break;
    case Kind::kFloat:
      out += "Float(";
      append_float(out, as_float());
      out += ')';
      break;
    case Kind::kStr:
      out += "Str(";
      append_quoted(out, as_str());
      out += ')';
      break;
    case Kind::kObj:
      out += "Obj(";
      as_obj().append_map(out);
      out += ')';
      break;
  }
}

bool operator==(const MetadataValue& a, const MetadataValue& b) {
  // The kind counts as part of the value, so Int(1) and Uint(1) are not equal.
  if (a.kind() != b.kind()) return false;
  // Comparing the variants here would compare the shared pointers, and two equal maps built
  // separately would come out different.
  if (a.kind() == MetadataValue::Kind::kObj) return a.as_obj() == b.as_obj();
  return a.value_ == b.value_;
}

Metadata& Metadata::set(std::string key, MetadataValue value) & {
  // operator[] would not compile here, because MetadataValue has no default constructor.
  entries_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

const MetadataValue* Metadata::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void Metadata::append_map(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    value.append_debug(out);
  }
  out += '}';
}

std::string Metadata::debug() const {
  std::string out = "Metadata(";
  append_map(out);
  out += ')';
  return out;
}

}  // namespace krul
