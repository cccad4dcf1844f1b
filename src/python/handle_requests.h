// python/handle_requests.h
//
// The SessionHandle methods that carry schemas, rows and queries, as method
// definitions for the SessionHandle type.
#pragma once

#include <span>

#include "python/py.h"

namespace krul::py {

[[nodiscard]] std::span<const PyMethodDef> request_methods();

}  // namespace krul::py
