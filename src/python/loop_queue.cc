#include "python/loop_queue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "python/errors.h"
#include "python/finalize.h"
#include "python/guard.h"
#include "python/loop_wait.h"

namespace krul::py {

class LoopEntry {
 public:
  LoopEntry() = default;
  LoopEntry(const LoopEntry&) = delete;
  LoopEntry& operator=(const LoopEntry&) = delete;

  // The loop, or null once it is gone (no exception set).
  [[nodiscard]] Ref loop() const {
    if (!loop_ref) return Ref();
    if (!weak) return Ref::borrow(loop_ref.get());
    Ref o = Ref::steal(PyObject_CallNoArgs(loop_ref.get()));
    if (!o) PyErr_Clear();
    if (o.get() == Py_None) return Ref();
    return o;
  }

  void link(LoopWaiter& w) {
    w.entry = this;
    w.prev = nullptr;
    w.next_pending = pending;
    if (pending != nullptr) pending->prev = &w;
    pending = &w;
  }

  void unlink(LoopWaiter& w) {
    if (w.prev != nullptr) w.prev->next_pending = w.next_pending;
    if (w.next_pending != nullptr) w.next_pending->prev = w.prev;
    if (pending == &w) pending = w.next_pending;
    w.prev = w.next_pending = nullptr;
    w.entry = nullptr;
  }

  // Unlinks every pending wait and returns their futures (new references),
  // so that the caller drops them after the list is no longer walked:
  // dropping a future may end coroutines that give up their waits.
  std::vector<PyObject*> take_pending() {
    std::vector<PyObject*> futures;
    while (pending != nullptr) {
      LoopWaiter& w = *pending;
      unlink(w);
      if (w.future != nullptr) futures.push_back(std::exchange(w.future, nullptr));
    }
    return futures;
  }

  // The entry's end: no more completions are taken, and the pending waits
  // are let go.
  void end() {
    if (ended) return;
    ended = true;
    for (engine::Completion* c = queue->close(); c != nullptr;) {
      auto* w = static_cast<LoopWaiter*>(c);
      c = c->next;
      std::shared_ptr<LoopWaiter> drop = std::move(w->queued);
    }
    std::vector<PyObject*> futures = take_pending();
    loop_ref = Ref();
    for (PyObject* f : futures) Py_DECREF(f);
  }

  PyObject* key = nullptr;  // the loop's identity, not a reference
  Ref loop_ref;             // a weak reference, or the loop itself if it takes none
  bool weak = false;
  std::shared_ptr<engine::CompletionQueue> queue;
  LoopWaiter* pending = nullptr;
  bool ended = false;
};

namespace {

// The entries of live loops; with the interpreter lock held.
std::vector<std::shared_ptr<LoopEntry>>& entries() {
  static auto* list = new std::vector<std::shared_ptr<LoopEntry>>;
  return *list;
}

// The entry used last, looked at first (most processes run one loop).
std::shared_ptr<LoopEntry>& last_entry() {
  static auto* last = new std::shared_ptr<LoopEntry>;
  return *last;
}

void remove_entry(LoopEntry* e) {
  auto& list = entries();
  std::shared_ptr<LoopEntry> keep;
  auto it = std::find_if(list.begin(), list.end(), [e](const auto& p) { return p.get() == e; });
  if (it != list.end()) {
    keep = std::move(*it);
    list.erase(it);
  }
  if (last_entry().get() == e) last_entry().reset();
  if (keep) keep->end();
}

// -- deferred releases ----------------------------------------------------------

struct Deferred {
  std::mutex mutex;
  std::vector<std::pair<void*, void (*)(void*)>> items;
  bool scheduled = false;
  // Whether `items` may hold something: lets a drain skip the lock. A
  // release queued just after the look is run by its pending call.
  std::atomic<bool> queued{false};
};

Deferred& deferred() {
  static auto* d = new Deferred;
  return *d;
}

// REQUIRES: the interpreter lock is held.
void run_deferred() {
  if (!deferred().queued.load(std::memory_order_acquire)) return;
  std::vector<std::pair<void*, void (*)(void*)>> items;
  {
    std::lock_guard lock(deferred().mutex);
    items.swap(deferred().items);
    deferred().scheduled = false;
    deferred().queued.store(false, std::memory_order_relaxed);
  }
  for (auto [object, release] : items) release(object);
}

int run_deferred_call(void*) {
  run_deferred();
  return 0;
}

// -- the callbacks the loop calls -----------------------------------------------

constexpr const char* kCapsuleName = "krul_driver.loop_entry";

std::shared_ptr<LoopEntry> entry_of(PyObject* capsule) {
  auto* weak = static_cast<std::weak_ptr<LoopEntry>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (weak == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return weak->lock();
}

// The loop let the drain callback go: it no longer watches the descriptor.
void end_watch(PyObject* capsule) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  auto* weak = static_cast<std::weak_ptr<LoopEntry>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (weak != nullptr) {
    if (std::shared_ptr<LoopEntry> entry = weak->lock()) remove_entry(entry.get());
    delete weak;
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

template <class F>
void fail_with_cleanup(F cleanup) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  cleanup();
  PyErr_Restore(type, value, tb);
}

// Resolves the future of one finished wait, running its task's wake-up now.
// False with an exception set when that raised KeyboardInterrupt or the like.
bool resolve(LoopEntry& entry, LoopWaiter& w) {
  if (w.entry == nullptr) return true;  // given up, or failed at shutdown
  entry.unlink(w);
  w.resolved = true;
  Ref future = Ref::steal(std::exchange(w.future, nullptr));
  return complete_loop_wait(future.get(), nullptr);
}

PyObject* drain(PyObject* capsule, PyObject*) {
  std::shared_ptr<LoopEntry> entry = entry_of(capsule);
  // The first interrupt a wake-up raised goes on once every wait is resolved.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (entry && !entry->ended) {
    for (engine::Completion* c = entry->queue->drain(); c != nullptr;) {
      auto* w = static_cast<LoopWaiter*>(c);
      c = c->next;
      std::shared_ptr<LoopWaiter> hold = std::move(w->queued);
      if (!resolve(*entry, *w)) {
        if (type == nullptr) {
          PyErr_Fetch(&type, &value, &tb);
        } else {
          PyErr_Clear();
        }
      }
    }
  }
  run_deferred();
  if (type != nullptr) {
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Fails `future` with RuntimeError(message) unless it is done already.
PyObject* fail_future(PyObject* message, PyObject* future) {
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message, nullptr));
  if (!exc || !complete_loop_wait(future, exc.get())) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_fail_def = {"_krul_fail_shutdown", guard<fail_future>, METH_O, nullptr};
PyMethodDef g_drain_def = {"_krul_drain", guard<drain>, METH_NOARGS, nullptr};

// The descriptor is watched through a callback that only the loop holds, so
// the callback's end is the end of the watch: the loop drops it when it
// closes (or when it is collected), and the entry ends with it.
std::shared_ptr<LoopEntry> register_loop(PyObject* loop) {
  auto queue = engine::CompletionQueue::create();
  if (!queue) {
    PyErr_SetString(PyExc_OSError, queue.error().display().c_str());
    return nullptr;
  }
  auto entry = std::make_shared<LoopEntry>();
  entry->key = loop;
  entry->queue = std::move(*queue);
  entry->loop_ref = Ref::steal(PyWeakref_NewRef(loop, nullptr));
  entry->weak = static_cast<bool>(entry->loop_ref);
  if (!entry->weak) {
    // A loop without weak references is held until it lets the callback go.
    PyErr_Clear();
    entry->loop_ref = Ref::borrow(loop);
  }
  entries().push_back(entry);
  Ref capsule =
      Ref::steal(PyCapsule_New(new std::weak_ptr<LoopEntry>(entry), kCapsuleName, end_watch));
  Ref reader = capsule ? Ref::steal(PyCFunction_New(&g_drain_def, capsule.get())) : Ref();
  capsule = Ref();  // the reader's alone from here on: the entry ends when it goes
  Ref fd = Ref::steal(PyLong_FromLong(entry->queue->fd()));
  Ref r = reader && fd
              ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), reader.get()))
              : Ref();
  if (!r) {
    fail_with_cleanup([&] { remove_entry(entry.get()); });
    return nullptr;
  }
  return entry;
}

PyObject* get_running_loop() {
  static PyObject* fn = nullptr;  // kept for good, made under the interpreter lock
  if (fn == nullptr) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (fn == nullptr) return nullptr;
  }
  return PyObject_CallNoArgs(fn);
}

}  // namespace

std::shared_ptr<LoopEntry> running_loop_entry(Ref& loop) {
  loop = Ref::steal(get_running_loop());
  if (!loop) return nullptr;
  std::shared_ptr<LoopEntry>& last = last_entry();
  std::shared_ptr<LoopEntry> found;
  if (last && last->key == loop.get()) {
    found = last;
  } else {
    for (const auto& e : entries()) {
      if (e->key == loop.get()) found = e;
    }
  }
  if (found) {
    // A collected loop's entry normally ends with it; one whose reader
    // outlived it must not be taken for a new loop at the same address.
    if (found->loop().get() == loop.get()) {
      last = found;
      return found;
    }
    remove_entry(found.get());
  }
  std::shared_ptr<LoopEntry> e = register_loop(loop.get());
  if (e) last = e;
  return e;
}

std::shared_ptr<LoopWaiter> new_wait(LoopEntry& entry, PyObject* loop, Ref& future) {
  if (entry.ended) {
    // The loop let its reader go: nothing would wake this wait.
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    return nullptr;
  }
  future = Ref::steal(new_loop_wait(loop));
  if (!future) return nullptr;
  auto w = std::make_shared<LoopWaiter>();
  w->queue = entry.queue;
  w->future = Ref::borrow(future.get()).release();
  entry.link(*w);
  return w;
}

std::function<void()> waker_for(std::shared_ptr<LoopWaiter> waiter) {
  return [w = std::move(waiter)]() mutable {
    LoopWaiter* raw = w.get();
    // The drain may free the waiter, and with it its hold on the queue, as
    // soon as it is linked: the push keeps a hold of its own.
    std::shared_ptr<engine::CompletionQueue> queue = raw->queue;
    raw->queued = std::move(w);
    if (!queue->push(raw)) raw->queued.reset();
  };
}

void give_up_wait(LoopWaiter& waiter) {
  if (waiter.entry == nullptr) return;
  waiter.entry->unlink(waiter);
  Py_CLEAR(waiter.future);
}

void fail_pending_waits(const char* text) {
  Ref message = Ref::steal(PyUnicode_FromString(text));
  Ref fail = message ? Ref::steal(PyCFunction_New(&g_fail_def, message.get())) : Ref();
  if (!fail) {
    PyErr_Clear();
    return;
  }
  std::vector<std::shared_ptr<LoopEntry>> list = entries();
  for (const auto& e : list) {
    Ref loop = e->loop();
    std::vector<PyObject*> futures = e->take_pending();
    for (PyObject* f : futures) {
      if (loop) {
        Ref r = Ref::steal(
            PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", fail.get(), f));
        // A closed loop refuses the call; its awaitables are gone with it.
        if (!r) PyErr_Clear();
      }
      Py_DECREF(f);
    }
  }
}

void release_with_gil(void* object, void (*release)(void*)) {
  if (!engine::on_runtime_thread()) {
    with_gil_from_outside([&] { release(object); });
    return;
  }
  Deferred& d = deferred();
  {
    std::lock_guard lock(d.mutex);
    d.items.emplace_back(object, release);
    d.queued.store(true, std::memory_order_release);
    if (d.scheduled) return;
    d.scheduled = true;
  }
  std::shared_lock lock(detail::shutdown_mutex());
  if (shutting_down()) return;
  // A full list of pending calls leaves the release to the next one, or to
  // the next drain of a loop.
  if (Py_AddPendingCall(run_deferred_call, nullptr) != 0) {
    std::lock_guard relock(d.mutex);
    d.scheduled = false;
  }
}

}  // namespace krul::py
