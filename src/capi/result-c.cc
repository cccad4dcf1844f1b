// Results: rows or an error message.
#include "capi/handles.h"

bool krul_result_ok(const krul_result* result) noexcept {
  return result != nullptr && result->rows.has_value();
}

const char* krul_result_error(const krul_result* result) noexcept {
  if (result == nullptr || result->rows) return nullptr;
  return result->error.c_str();
}

// The result object is itself the rows object, so the returned pointer stays owned by the result.
// Destroy one of the two pointers, not both.
krul_rows* krul_result_rows(krul_result* result) noexcept {
  if (result == nullptr || !result->rows) return nullptr;
  return result;
}

void krul_result_destroy(krul_result* result) noexcept { delete result; }
