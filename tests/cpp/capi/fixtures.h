// capi/fixtures.h: row types from type strings, C values, and the process
// logger's lines captured while a LogLines lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krul/krul.h"
#include "support/log_lines.h"
#include "types/logical_type.h"
#include "types/row_type.h"

namespace krul::capi::testing {

// Columns as (name, type string); a type ending in "?" is nullable.
inline RowType row_type(std::vector<std::pair<std::string, std::string>> cols,
                        std::string name = "record") {
  std::vector<ColumnDef> defs;
  for (auto& [col, type] : cols) {
    const bool nullable = type.ends_with('?');
    if (nullable) type.pop_back();
    Result<LogicalType> t = parse_type(type);
    EXPECT_TRUE(t.has_value()) << type;
    defs.push_back({col, t.value_or(LogicalType{}), nullable});
  }
  Result<RowType> rt = RowType::make(std::move(name), defs);
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return rt.value_or(RowType{});
}

inline krul_col_value int_v(std::int64_t v) { return {KRUL_COL_INT, {.i = v}, {.u = 0}}; }
inline krul_col_value uint_v(std::uint64_t v) { return {KRUL_COL_UINT, {.u = v}, {.u = 0}}; }
inline krul_col_value float_v(double v) { return {KRUL_COL_FLOAT, {.f = v}, {.u = 0}}; }
inline krul_col_value bool_v(std::uint64_t v) { return {KRUL_COL_BOOL, {.u = v}, {.u = 0}}; }
inline krul_col_value ipair_v(std::int64_t a, std::int64_t b) {
  return {KRUL_COL_IPAIR, {.i = a}, {.i = b}};
}
inline krul_col_value upair_v(std::uint64_t a, std::uint64_t b) {
  return {KRUL_COL_UPAIR, {.u = a}, {.u = b}};
}
inline krul_col_value fpair_v(double a, double b) { return {KRUL_COL_FPAIR, {.f = a}, {.f = b}}; }
inline krul_col_value bytes_v(std::string_view s) {
  return {KRUL_COL_BYTES, {.p = reinterpret_cast<const std::uint8_t*>(s.data())}, {.u = s.size()}};
}
inline krul_col_value null_v() { return {KRUL_COL_NULL, {.u = 0}, {.u = 0}}; }

inline std::string text(krul_bslice s) {
  return s.data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(s.data), s.len);
}

// The process logger at its default level (errors); see LogCapture.
using LogLines = krul::testing::LogCapture;

}  // namespace krul::capi::testing
