// python/classes.h
//
// The module's classes. Each getter creates its type object on first use and
// caches it for the life of the process (the module keeps no state of its
// own); it returns null with a Python exception set if creation fails.
#pragma once

#include <memory>

#include "engine/state.h"
#include "python/py.h"

namespace krul::py {

[[nodiscard]] PyTypeObject* session_config_type();
[[nodiscard]] PyTypeObject* session_handle_type();
[[nodiscard]] PyTypeObject* session_status_type();
[[nodiscard]] PyTypeObject* row_iter_type();
[[nodiscard]] PyTypeObject* rows_type();
[[nodiscard]] PyTypeObject* row_type_type();
[[nodiscard]] PyTypeObject* schema_type();

// One of the four shared SessionStatus members, as a new reference.
[[nodiscard]] PyObject* session_status_for(const engine::SessionState& state);

}  // namespace krul::py

namespace krul {
class RowType;
class Rows;
}  // namespace krul
namespace krul::engine {
class CommandSender;
}
namespace krul::schema {
class Schema;
}

namespace krul::py {
// A new SessionHandle holding `sender`, or null.
[[nodiscard]] PyObject* new_session_handle(const engine::CommandSender& sender);

// A new Rows sharing `rows` (nothing is copied), or null.
// REQUIRES: `rows` is not null.
[[nodiscard]] PyObject* new_rows(std::shared_ptr<const Rows> rows);

// A new RowType holding a copy of `rtype`, or null.
[[nodiscard]] PyObject* new_row_type(const RowType& rtype);

// A new Schema owning `record`, or null.
[[nodiscard]] PyObject* new_schema(schema::Schema record);

// Converter for a Schema argument named `name`: copies the object's record
// into `out`. TypeError "argument '{name}': expected Schema, got {type}" for
// another kind of object; RuntimeError "Already mutably borrowed" while the
// object is being replaced (__setstate__ reading a sequence that leads back
// here).
[[nodiscard]] bool copy_schema(PyObject* o, const char* name, schema::Schema& out);
}  // namespace krul::py
