// python/classes.h
//
// The module's classes. Each getter creates its type object on first use and
// caches it for the life of the process (the module keeps no state of its
// own); it returns null with a Python exception set if creation fails.
#pragma once

#include "engine/state.h"
#include "python/py.h"

namespace krul::py {

[[nodiscard]] PyTypeObject* session_config_type();
[[nodiscard]] PyTypeObject* session_handle_type();
[[nodiscard]] PyTypeObject* session_status_type();

// One of the four shared SessionStatus members, as a new reference.
[[nodiscard]] PyObject* session_status_for(const engine::SessionState& state);

}  // namespace krul::py

namespace krul::engine {
class CommandSender;
}

namespace krul::py {
// A new SessionHandle holding `sender`, or null.
[[nodiscard]] PyObject* new_session_handle(const engine::CommandSender& sender);
}  // namespace krul::py
