// schema/test_rows.h: row types for schema tests, from (name, type string,
// nullable) triples.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "types/logical_type.h"
#include "types/row_type.h"

namespace krul::schema::testing {

struct Col {
  std::string name;
  std::string type;
  bool nullable = false;
};

// A type string that does not parse, or columns that RowType::make refuses, fail the test without
// ending it: EXPECT_TRUE records the failure and value_or puts a default in its place, so the
// caller still gets a RowType.
inline RowType row_type(const std::string& name, std::initializer_list<Col> cols) {
  std::vector<ColumnDef> defs;
  for (const Col& c : cols) {
    Result<LogicalType> t = parse_type(c.type);
    EXPECT_TRUE(t.has_value()) << c.type;
    defs.push_back({c.name, t.value_or(LogicalType()), c.nullable});
  }
  Result<RowType> rt = RowType::make(name, defs);
  EXPECT_TRUE(rt.has_value());
  return rt.value_or(RowType());
}

}  // namespace krul::schema::testing
