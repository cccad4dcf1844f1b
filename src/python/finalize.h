// python/finalize.h
//
// The interpreter's shutdown as the binding sees it. An atexit hook,
// installed at import, marks its start: from then on the runtime thread no
// longer enters the interpreter (once the interpreter finalizes, taking its
// lock would end the runtime thread), pending awaitables fail instead of
// waiting for a wake-up that cannot come, and a thread that comes back from
// a blocking wait does not take the interpreter lock again, because the
// interpreter ends such a thread by unwinding its frames, ours included, and
// a C++ frame must not be unwound that way. The thread running the atexit
// hooks is the exception: it keeps using the driver until they are done.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "engine/runtime.h"
#include "python/py.h"

namespace krul::py {

namespace detail {
// Held shared by whoever is about to take the interpreter lock, exclusively
// by the hook while it marks the start of shutdown.
std::shared_mutex& shutdown_mutex();
// REQUIRES: shutdown_mutex() held. True once shutdown has begun on another
// thread than the calling one.
[[nodiscard]] bool shutdown_elsewhere();
[[noreturn]] void park_forever();
}  // namespace detail

// Must be called once at module initialisation.
[[nodiscard]] bool install_finalize_guard();

// True once shutdown has begun.
[[nodiscard]] bool shutting_down();

// Runs wait() with the interpreter lock released and takes the lock back;
// once shutdown has begun on another thread, the calling thread is parked
// for good instead (it is a daemon thread about to end with the process).
// REQUIRES: the lock is held.
template <class F>
void wait_without_gil(F&& wait) {
  PyThreadState* state = PyEval_SaveThread();
  wait();
  std::shared_lock lock(detail::shutdown_mutex());
  if (detail::shutdown_elsewhere()) detail::park_forever();
  PyEval_RestoreThread(state);
}

// Runs f() holding the interpreter lock from a thread the interpreter does
// not know (the runtime thread); does nothing once shutdown has begun.
//
// On the runtime thread the first call keeps its thread state (its Ensure is
// never released; the lock is dropped with SaveThread instead), so that every
// later wake-up only takes and drops the lock rather than creating and
// destroying a thread state each time. The interpreter frees that state when
// it finalizes, and by then no call enters.
template <class F>
void with_gil_from_outside(F&& f) {
  thread_local bool kept = false;
  std::shared_lock lock(detail::shutdown_mutex());
  if (detail::shutdown_elsewhere()) return;
  PyGILState_STATE st = PyGILState_Ensure();
  f();
  if (!kept && st == PyGILState_UNLOCKED && engine::on_runtime_thread()) {
    kept = true;
    (void)PyEval_SaveThread();
    return;
  }
  PyGILState_Release(st);
}

}  // namespace krul::py
