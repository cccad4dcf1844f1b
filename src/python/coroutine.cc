#include "python/coroutine.h"

#include <new>
#include <unordered_map>
#include <vector>

#include "python/finalize.h"
#include "python/guard.h"
#include "python/heap_type.h"

namespace krul::py {
namespace {

constexpr const char* kShutdownText = "the interpreter is shutting down";

// The loop and future a pending awaitable waits on. Both are strong
// references, touched only with the interpreter lock held; whoever uses them
// last clears them.
struct WakeTarget {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
};

// The targets whose future is still unresolved, so that shutdown can fail
// them. Touched only with the interpreter lock held.
std::unordered_map<WakeTarget*, std::weak_ptr<WakeTarget>>& pending_targets() {
  static auto* targets = new std::unordered_map<WakeTarget*, std::weak_ptr<WakeTarget>>;
  return *targets;
}

// REQUIRES: the interpreter lock is held.
void release_target(WakeTarget& t) {
  pending_targets().erase(&t);
  Py_CLEAR(t.loop);
  Py_CLEAR(t.future);
}

PyObject* resolve(PyObject*, PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (!PyObject_IsTrue(done.get())) {
    Ref r = Ref::steal(PyObject_CallMethod(future, "set_result", "O", Py_None));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* fail_shutdown(PyObject*, PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (!PyObject_IsTrue(done.get())) {
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", kShutdownText));
    if (!exc) return nullptr;
    Ref r = Ref::steal(PyObject_CallMethod(future, "set_exception", "O", exc.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_resolve_def = {"_krul_resolve", guard<resolve>, METH_O, nullptr};
PyMethodDef g_fail_def = {"_krul_fail_shutdown", guard<fail_shutdown>, METH_O, nullptr};

PyObject* resolve_function() {
  static PyObject* fn = nullptr;  // created under the interpreter lock, kept for good
  if (fn == nullptr) fn = PyCFunction_New(&g_resolve_def, nullptr);
  return fn;
}

PyObject* fail_function() {
  static PyObject* fn = nullptr;  // created under the interpreter lock, kept for good
  if (fn == nullptr) fn = PyCFunction_New(&g_fail_def, nullptr);
  return fn;
}

// Schedules fn(future) on the target's loop and lets the target go.
void call_on_loop(WakeTarget& t, PyObject* fn) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (t.loop != nullptr && t.future != nullptr && fn != nullptr) {
    Ref r = Ref::steal(PyObject_CallMethod(t.loop, "call_soon_threadsafe", "OO", fn, t.future));
    // A closed loop refuses the call; the awaitable is gone with it.
    if (!r) PyErr_Clear();
  }
  release_target(t);
  PyErr_Restore(type, value, tb);
}

void wake(const std::shared_ptr<WakeTarget>& t) {
  // The runtime thread and binding code holding the lock both come here.
  with_gil_from_outside([&] { call_on_loop(*t, resolve_function()); });
}

enum class State { kCreated, kWaiting, kDone };

struct Body {
  Ref name;
  Ref qualname;
  std::unique_ptr<AsyncOp> op;
  Ref loop;
  Ref future;                          // the current wait's future
  std::shared_ptr<WakeTarget> target;  // the current wait's wake-up
  State state = State::kCreated;

  // Forgets the current wait's wake-up target, clearing its references
  // unless a wake-up that is already under way still needs them.
  void drop_target(bool unfired) {
    if (target && unfired) release_target(*target);
    target.reset();
  }

  // Drops the unfinished work; the reply, if it still comes, is dropped.
  void discard() {
    if (state == State::kWaiting && op) drop_target(op->discard());
    state = State::kDone;
    future = Ref();
    loop = Ref();
    if (op) op->clear();
  }

  void done() {
    state = State::kDone;
    future = Ref();
    loop = Ref();
    target.reset();
    if (op) op->clear();
  }
};

struct CoroObject {
  PyObject_HEAD Body body;
};

Body& body_of(PyObject* self) { return reinterpret_cast<CoroObject*>(self)->body; }

PyObject* raise_stop_iteration(PyObject* value) {
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr));
  if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
  return nullptr;
}

// Keeps the pending exception across a cleanup that may call Python.
template <class F>
PyObject* fail_with(F cleanup) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  cleanup();
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyObject* step(PyObject* self) {
  Body& b = body_of(self);
  if (b.state == State::kDone) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  if (shutting_down()) {
    // No wake-up can come any more.
    PyErr_SetString(PyExc_RuntimeError, kShutdownText);
    return fail_with([&] { b.discard(); });
  }
  if (b.state == State::kCreated) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    b.loop = asyncio ? Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr))
                     : Ref();
    if (!b.loop) return fail_with([&] { b.done(); });
    b.state = State::kWaiting;
    if (!b.op->start()) return fail_with([&] { b.done(); });
  }
  for (;;) {
    if (b.op->poll()) {
      Ref result = Ref::steal(b.op->finish());
      b.done();
      if (!result) return nullptr;
      return raise_stop_iteration(result.get());
    }
    // A fresh future for every wait: a resolved one cannot be awaited again.
    Ref future = Ref::steal(PyObject_CallMethod(b.loop.get(), "create_future", nullptr));
    if (!future) return fail_with([&] { b.discard(); });
    b.drop_target(b.op->discard());
    auto target = std::make_shared<WakeTarget>();
    target->loop = Ref::borrow(b.loop.get()).release();
    target->future = Ref::borrow(future.get()).release();
    pending_targets()[target.get()] = target;
    if (!b.op->set_wake([target] { wake(target); })) {
      release_target(*target);
      continue;  // arrived meanwhile
    }
    b.target = std::move(target);
    b.future = std::move(future);
    if (PyObject_SetAttrString(b.future.get(), "_asyncio_future_blocking", Py_True) < 0) {
      return nullptr;
    }
    return Ref::borrow(b.future.get()).release();
  }
}

PyObject* coro_send(PyObject* self, PyObject*) { return step(self); }

PyObject* coro_iternext(PyObject* self) { return step(self); }

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  body_of(self).discard();
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val ? val : Py_None);
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) {
  body_of(self).discard();
  Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* get_name(PyObject* self, void*) {
  return Ref::borrow(body_of(self).name.get()).release();
}
PyObject* get_qualname(PyObject* self, void*) {
  return Ref::borrow(body_of(self).qualname.get()).release();
}

// traverse: visits the type and every reference the operation holds.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Body& b = body_of(self);
  Py_VISIT(b.future.get());
  return b.op ? b.op->traverse(visit, arg) : 0;
}

// clear: drops the operation's references.
int coro_clear(PyObject* self) {
  Body& b = body_of(self);
  if (b.op) b.op->clear();
  return 0;
}

// dealloc: untrack, discard unfinished work, free, drop the type.
void coro_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  body_of(self).discard();
  body_of(self).~Body();
  free_instance(self);
}

PyMethodDef g_methods[] = {
    {"send", guard<coro_send>, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard<coro_throw>)),
     METH_FASTCALL, nullptr},
    {"close", guard<coro_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", guard<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", guard<get_qualname>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(guard<coro_await>)},
    {Py_tp_iter, reinterpret_cast<void*>(guard<coro_await>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guard<coro_iternext>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(guard<coro_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(guard<coro_clear>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard<coro_dealloc>)},
    {0, nullptr},
};

PyType_Spec g_spec = heap_spec<CoroObject>(
    "builtins.Coroutine", g_slots,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION);

PyTypeObject* coroutine_type() { return cached_type<&g_spec, PyType_FromSpec>(); }

}  // namespace

PyObject* make_coroutine(const char* name, const char* qualname, std::unique_ptr<AsyncOp> op) {
  PyObject* self = alloc_instance(coroutine_type());
  if (self == nullptr) return nullptr;
  Body* b = new (&body_of(self)) Body;
  b->name = Ref::steal(PyUnicode_FromString(name));
  b->qualname = Ref::steal(PyUnicode_FromString(qualname));
  b->op = std::move(op);
  if (!b->name || !b->qualname) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

void fail_pending_awaitables() {
  std::vector<std::shared_ptr<WakeTarget>> targets;
  for (auto& [raw, weak] : pending_targets()) {
    if (std::shared_ptr<WakeTarget> t = weak.lock()) targets.push_back(std::move(t));
  }
  for (const auto& t : targets) call_on_loop(*t, fail_function());
}

}  // namespace krul::py
