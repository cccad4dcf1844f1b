#include <new>

#include "engine/config.h"
#include "engine/runtime.h"
#include "engine/session.h"
#include "python/args.h"
#include "python/classes.h"
#include "python/errors.h"

namespace krul::py {
namespace {

struct ConfigObject {
  PyObject_HEAD engine::SessionConfig config;
};

engine::SessionConfig& config_of(PyObject* o) { return reinterpret_cast<ConfigObject*>(o)->config; }

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* raw[1];
  if (!bind_tuple("SessionConfig.__new__", {"conn_str"}, 1, args, kwargs, raw)) return nullptr;
  std::string conn_str;
  if (!to_string(raw[0], "conn_str", conn_str)) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&config_of(self)) engine::SessionConfig{std::move(conn_str)};
  return self;
}

// dealloc: destroy the record, free, drop the type.
void config_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  config_of(self).~SessionConfig();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* config_repr(PyObject* self) { return new_str(engine::debug_string(config_of(self))); }

PyObject* liveness_all_nodes_live(PyObject* self, PyObject*) {
  config_of(self).liveness_check = engine::LivenessCheck::kAllNodesLive;
  return Ref::borrow(self).release();
}

PyObject* liveness_every_shard_covered(PyObject* self, PyObject*) {
  config_of(self).liveness_check = engine::LivenessCheck::kEveryShardCovered;
  return Ref::borrow(self).release();
}

PyObject* build(PyObject* self, PyObject*) {
  auto runtime = engine::shared_runtime();
  if (!runtime) return raise_internal_fault(runtime.error().display());
  return new_session_handle(engine::start(config_of(self), **runtime));
}

PyMethodDef g_methods[] = {
    {"liveness_all_nodes_live", liveness_all_nodes_live, METH_NOARGS,
     "liveness_all_nodes_live($self)\n--\n\nSets the liveness check algorithm to the AllNodesLive "
     "(all N nodes should be alive)."},
    {"liveness_every_shard_covered", liveness_every_shard_covered, METH_NOARGS,
     "liveness_every_shard_covered($self)\n--\n\nSets the liveness check algorithm to the "
     "EveryShardCovered (Every data shard must be covered by some node)."},
    {"build", build, METH_NOARGS,
     "build($self)\n--\n\nStarts the session with the given configuration and returns a "
     "SessionHandle."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("SessionConfig(conn_str)\n--\n\nA configuration object to "
                                  "create new KRUL client sessions")},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_str, reinterpret_cast<void*>(config_repr)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    .name = "krul_driver.SessionConfig",
    .basicsize = sizeof(ConfigObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_slots,
};

}  // namespace

PyTypeObject* session_config_type() {
  static PyObject* type = nullptr;  // created on first use, kept for good
  if (type == nullptr) type = PyType_FromSpec(&g_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace krul::py
