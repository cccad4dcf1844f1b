/*
 * Moves driver values into heap objects that the C caller then owns. Each maker holds its new
 * object in a unique_ptr or returns it directly, and turns std::bad_alloc into NULL, since no
 * exception may cross into C. Makers with a row type view first move the value into place, then
 * fill the view from there.
 */
#include "capi/objects.h"

#include <memory>
#include <new>
#include <utility>

#include "capi/handles.h"
#include "types/logical_type.h"

namespace krul::capi {

void fill_view(krul_row_type& view, const RowType& rtype) {
  view.rtype = &rtype;
  view.type_names.clear();
  view.type_names.reserve(rtype.num_columns());
  // Built once here, so the texts handed to C live as long as the view.
  for (const Column& c : rtype.columns()) view.type_names.push_back(to_string(c.type));
}

krul_col_kind col_kind(PhysicalType::Kind kind) {
  using Kind = PhysicalType::Kind;
  switch (kind) {
    case Kind::kBool:
      return KRUL_COL_BOOL;
    case Kind::kVarlen:
      return KRUL_COL_BYTES;
    case Kind::kInt:
      return KRUL_COL_INT;
    case Kind::kUint:
      return KRUL_COL_UINT;
    case Kind::kFloat:
      return KRUL_COL_FLOAT;
    case Kind::kIPair:
      return KRUL_COL_IPAIR;
    case Kind::kUPair:
      return KRUL_COL_UPAIR;
    case Kind::kFPair:
      return KRUL_COL_FPAIR;
  }
  // Reached only by a value outside the enumerators.
  return KRUL_COL_INVALID;
}

krul_result* make_result(Rows rows) noexcept {
  try {
    auto result = std::make_unique<krul_result>();
    // The view must point at the row type of the placed rows; the parameter's dies on return.
    const Rows& placed = result->rows.emplace(std::move(rows));
    fill_view(result->view, placed.rtype());
    return result.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

krul_rows* make_rows(Rows rows) noexcept { return make_result(std::move(rows)); }

krul_result* make_error_result(std::string_view message) noexcept {
  try {
    auto result = std::make_unique<krul_result>();
    // rows stays empty, which marks the result as an error even when the message is empty.
    result->error = message;
    return result.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

krul_table_schema* make_table_schema(schema::Schema schema) noexcept {
  try {
    auto out = std::make_unique<krul_table_schema>(std::move(schema), krul_row_type{});
    // If this throws, out frees the schema with the half-filled view.
    fill_view(out->view, out->schema.rtype());
    return out.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

krul_str_vec* make_str_vec(std::vector<std::string> texts) noexcept {
  try {
    return new krul_str_vec{std::move(texts)};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace krul::capi
