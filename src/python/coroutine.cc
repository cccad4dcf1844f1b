#include "python/coroutine.h"

#include <deque>
#include <new>

#include "python/finalize.h"
#include "python/guard.h"
#include "python/heap_type.h"
#include "python/loop_queue.h"

namespace krul::py {
namespace {

constexpr const char* kShutdownText = "the interpreter is shutting down";

enum class State { kCreated, kWaiting, kDone };

struct Body {
  Ref name;
  Ref qualname;
  std::unique_ptr<AsyncOp> op;
  Ref loop;                            // the loop of the first step
  std::shared_ptr<LoopEntry> entry;    // that loop's completion queue
  Ref future;                          // the current wait's future
  std::shared_ptr<LoopWaiter> waiter;  // the current wait
  State state = State::kCreated;
  // A step is running. It can let the interpreter lock go (a large copy
  // without it; Python code: the loop's add_reader, finalizers a collection
  // runs), and another thread, or that code, may step meanwhile.
  bool stepping = false;

  void end_wait() {
    if (waiter) give_up_wait(*waiter);
    waiter.reset();
    future = Ref();
  }

  // Drops the unfinished work; the reply, if it still comes, is dropped.
  void discard() {
    if (state == State::kWaiting && op) op->discard();
    done();
  }

  void done() {
    state = State::kDone;
    end_wait();
    loop = Ref();
    entry.reset();
    if (op) op->clear();
  }
};

struct CoroObject {
  PyObject_HEAD Body body;
};

Body& body_of(PyObject* self) { return reinterpret_cast<CoroObject*>(self)->body; }

// Keeps the pending exception across a cleanup that may call Python.
template <class F>
PySendResult fail_with(F cleanup) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  cleanup();
  PyErr_Restore(type, value, tb);
  return PYGEN_ERROR;
}

PySendResult advance(Body& b, PyObject** out);

// One step: PYGEN_NEXT with the future to wait on, PYGEN_RETURN with the
// result, or PYGEN_ERROR with an exception set; `*out` is a new reference or
// null.
PySendResult step(PyObject* self, PyObject** out) {
  *out = nullptr;
  Body& b = body_of(self);
  if (b.stepping) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  switch (b.state) {
    case State::kDone:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::kWaiting:
      // Only the task that awaits the future steps once it is resolved; a
      // step before that is a second await (another task, another loop),
      // which must not take the first one's wait away.
      if (b.waiter && !b.waiter->resolved) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return PYGEN_ERROR;
      }
      break;
    case State::kCreated:
      break;
  }
  // The caller holds the awaitable, so the body outlives the step.
  b.stepping = true;
  const PySendResult result = advance(b, out);
  b.stepping = false;
  return result;
}

// The step's work, once it may run.
PySendResult advance(Body& b, PyObject** out) {
  if (shutting_down()) {
    // No wake-up can come any more.
    PyErr_SetString(PyExc_RuntimeError, kShutdownText);
    return fail_with([&] { b.discard(); });
  }
  if (b.state == State::kCreated) {
    b.entry = running_loop_entry(b.loop);
    if (!b.entry) return fail_with([&] { b.done(); });
    const bool started = b.op->start();
    b.state = State::kWaiting;
    if (!started) return fail_with([&] { b.done(); });
  }
  for (;;) {
    b.end_wait();
    if (b.op->poll()) {
      Ref result = Ref::steal(b.op->finish());
      b.done();
      if (!result) return PYGEN_ERROR;
      *out = result.release();
      return PYGEN_RETURN;
    }
    // A fresh future for every wait: a resolved one cannot be awaited again.
    Ref future;
    std::shared_ptr<LoopWaiter> waiter = new_wait(*b.entry, b.loop.get(), future);
    if (!waiter) return fail_with([&] { b.discard(); });
    b.waiter = waiter;
    b.future = std::move(future);
    if (!b.op->set_wake(waker_for(std::move(waiter)))) continue;  // arrived meanwhile
    *out = Ref::borrow(b.future.get()).release();
    return PYGEN_NEXT;
  }
}

PySendResult coro_am_send(PyObject* self, PyObject*, PyObject** out) { return step(self, out); }

// The iterator protocol's form of a step: a result becomes StopIteration.
PyObject* step_or_stop(PyObject* self) {
  PyObject* out = nullptr;
  switch (step(self, &out)) {
    case PYGEN_NEXT:
      return out;
    case PYGEN_RETURN: {
      Ref value = Ref::steal(out);
      Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value.get(), nullptr));
      if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
      return nullptr;
    }
    default:
      return nullptr;
  }
}

PyObject* coro_send(PyObject* self, PyObject*) { return step_or_stop(self); }

PyObject* coro_iternext(PyObject* self) { return step_or_stop(self); }

bool refuse_while_stepping(Body& b) {
  if (!b.stepping) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  if (refuse_while_stepping(body_of(self))) return nullptr;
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
  if (refuse_while_stepping(body_of(self))) return nullptr;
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
  Py_VISIT(b.loop.get());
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
    {Py_am_send, reinterpret_cast<void*>(guard<coro_am_send>)},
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

// The Python strings of an awaitable's names, made once per pair of texts
// and kept (a few dozen at most: one pair per async method).
struct NamePair {
  const char* name;
  const char* qualname;
  PyObject* name_str;
  PyObject* qualname_str;
};

// REQUIRES: the interpreter lock is held.
const NamePair* names_of(const char* name, const char* qualname) {
  static auto* pairs = new std::deque<NamePair>;  // addresses stay put
  for (const NamePair& p : *pairs) {
    if (p.name == name && p.qualname == qualname) return &p;
  }
  Ref name_str = Ref::steal(PyUnicode_FromString(name));
  Ref qualname_str = name_str ? Ref::steal(PyUnicode_FromString(qualname)) : Ref();
  if (!qualname_str) return nullptr;
  pairs->push_back({name, qualname, name_str.release(), qualname_str.release()});
  return &pairs->back();
}

}  // namespace

PyObject* make_coroutine(const char* name, const char* qualname, std::unique_ptr<AsyncOp> op) {
  const NamePair* names = names_of(name, qualname);
  if (names == nullptr) return nullptr;
  PyObject* self = alloc_instance(coroutine_type());
  if (self == nullptr) return nullptr;
  Body* b = new (&body_of(self)) Body;
  b->name = Ref::borrow(names->name_str);
  b->qualname = Ref::borrow(names->qualname_str);
  b->op = std::move(op);
  return self;
}

void fail_pending_awaitables() { fail_pending_waits(kShutdownText); }

}  // namespace krul::py
