// capi/objects.h
//
// Making the objects of the C interface from the driver's values. No exported
// function creates them, so the producers (the Python binding, tests) call
// these and hand the pointers to C code, which releases each with its
// krul_*_destroy function.
//
// Each function takes its value over and returns a new object, or nullptr when
// memory runs out (the value is then dropped). Column type names are the
// canonical type strings ("i32", "f64range", "text").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "krul/krul.h"
#include "schema/schema.h"
#include "types/rows.h"

namespace krul::capi {

[[nodiscard]] krul_rows* make_rows(Rows rows) noexcept;
// A result holding rows; krul_result_rows gives them back as the same object.
[[nodiscard]] krul_result* make_result(Rows rows) noexcept;
// A result holding the error message `message`.
[[nodiscard]] krul_result* make_error_result(std::string_view message) noexcept;
[[nodiscard]] krul_table_schema* make_table_schema(schema::Schema schema) noexcept;
[[nodiscard]] krul_str_vec* make_str_vec(std::vector<std::string> texts) noexcept;

// Owning pointers for C++ holders that release through the C destroy
// functions.
struct Destroy {
  void operator()(krul_rows* p) const noexcept { krul_rows_destroy(p); }
  void operator()(krul_result* p) const noexcept { krul_result_destroy(p); }
  void operator()(krul_table_schema* p) const noexcept { krul_table_schema_destroy(p); }
  void operator()(krul_str_vec* p) const noexcept { krul_str_vec_destroy(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Destroy>;

}  // namespace krul::capi
