// capi/handles.h
//
// What the opaque objects of the C interface hold. Private to src/capi: other
// code makes these objects through capi/objects.h and reads them through
// krul/krul.h.
//
// Every rows object is allocated as a krul_result, so that a result holding
// rows and the rows taken from it are one object that either destroy
// function releases. The row type view points at the RowType inside the
// object that owns the view and lives exactly as long.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krul/krul.h"
#include "schema/schema.h"
#include "types/log.h"
#include "types/row_type.h"
#include "types/rows.h"

struct krul_row_type {
  const krul::RowType* rtype = nullptr;  // inside the owner of this view
  std::vector<std::string> type_names;   // canonical type string per column
};

struct krul_rows {
  std::optional<krul::Rows> rows;  // absent only in a result that holds an error
  krul_row_type view;
};

struct krul_result final : krul_rows {
  std::string error;  // meaningful when rows is absent
};

struct krul_table_schema {
  krul::schema::Schema schema;
  krul_row_type view;
};

struct krul_str_vec {
  std::vector<std::string> texts;
};

namespace krul::capi {

inline constexpr std::string_view kTypesTarget = "halvorin_types::cffi";
inline constexpr std::string_view kCoreTarget = "krul_core::cffi";

// Fills `view` for `rtype`, which must stay where it is while the view lives.
// Throws std::bad_alloc; callers catch it at the C boundary.
void fill_view(krul_row_type& view, const RowType& rtype);

// The kind a column of this physical type reads as and accepts.
[[nodiscard]] krul_col_kind col_kind(PhysicalType::Kind kind);

// Writes an error record; formatting that runs out of memory drops the
// record instead of throwing across the C boundary.
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) noexcept {
  try {
    log::error(target, fmt, std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace krul::capi
