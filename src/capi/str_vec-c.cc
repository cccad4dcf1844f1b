// String vectors.
#include "capi/handles.h"

uint64_t krul_str_vec_len(const krul_str_vec* vec) noexcept {
  return vec != nullptr ? vec->texts.size() : 0;
}

// The text belongs to the vector and ends with it. An index past the end is logged, while a null
// vector is refused without a log line.
const char* krul_str_vec_elem(const krul_str_vec* vec, uint32_t index) noexcept {
  if (vec == nullptr) return nullptr;
  if (index >= vec->texts.size()) {
    krul::capi::log_error(krul::capi::kCoreTarget, "Invalid index: {}", index);
    return nullptr;
  }
  return vec->texts[index].c_str();
}

void krul_str_vec_destroy(krul_str_vec* vec) noexcept { delete vec; }
