// types/metadata.h
//
// Information a node attaches to a query result: an ordered map (ascending by
// key) from text keys to values that are integers, floats, texts or nested
// maps. The reply decoder fills "guid" (a Str) and "exec_time" (a Uint).
// Plain values: copies are deep in effect (a nested map is shared but never
// changed once made). Safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace krul {

class Metadata;

class MetadataValue {
 public:
  enum class Kind : std::uint8_t { kInt, kUint, kFloat, kStr, kObj };

  static MetadataValue int_(std::int64_t v) { return MetadataValue(v); }
  static MetadataValue uint(std::uint64_t v) { return MetadataValue(v); }
  static MetadataValue float_(double v) { return MetadataValue(v); }
  static MetadataValue str(std::string v) { return MetadataValue(std::move(v)); }
  static MetadataValue obj(Metadata v);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  // REQUIRES: kind() is the one named.
  [[nodiscard]] std::int64_t as_int() const { return std::get<0>(value_); }
  [[nodiscard]] std::uint64_t as_uint() const { return std::get<1>(value_); }
  [[nodiscard]] double as_float() const { return std::get<2>(value_); }
  [[nodiscard]] const std::string& as_str() const { return std::get<3>(value_); }
  [[nodiscard]] const Metadata& as_obj() const { return *std::get<4>(value_); }

  // "Int(-1)", "Uint(7)", "Float(1.5)", "Str(\"q1\")", "Obj({...})".
  void append_debug(std::string& out) const;

  friend bool operator==(const MetadataValue& a, const MetadataValue& b);

 private:
  using Value = std::variant<std::int64_t, std::uint64_t, double, std::string,
                             std::shared_ptr<const Metadata>>;
  template <class T>
  explicit MetadataValue(T v) : value_(std::move(v)) {}

  Value value_;
};

class Metadata {
 public:
  using Map = std::map<std::string, MetadataValue, std::less<>>;

  // Inserts or replaces the value under `key`.
  Metadata& set(std::string key, MetadataValue value) &;
  Metadata&& set(std::string key, MetadataValue value) && {
    set(std::move(key), std::move(value));
    return std::move(*this);
  }
  // The value under `key`, or nullptr. The pointer stays valid until this
  // map is changed or destroyed.
  [[nodiscard]] const MetadataValue* get(std::string_view key) const;
  [[nodiscard]] const Map& entries() const { return entries_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // The map alone: {"exec_time": Uint(7), "guid": Str("q1")}.
  void append_map(std::string& out) const;
  // Metadata({...}).
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  Map entries_;
};

}  // namespace krul
