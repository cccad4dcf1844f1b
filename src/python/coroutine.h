// python/coroutine.h
//
// The awaitable returned by every async_ method: a small coroutine object
// (send, throw, close, __await__, __next__) driving one AsyncOp. Nothing
// happens at creation; the first step converts the arguments and sends the
// command, later steps wait on an asyncio future that the runtime thread
// resolves through the loop's call_soon_threadsafe.
#pragma once

#include <functional>
#include <memory>

#include "python/py.h"

namespace krul::py {

class AsyncOp {
 public:
  virtual ~AsyncOp() = default;
  // First step, interpreter lock held: convert the arguments and send the
  // command, arranging for `wake` to be called once when the reply is there.
  // Returns false with a Python exception set.
  virtual bool start(std::function<void()> wake) = 0;
  // True once the reply (or its absence) is known.
  virtual bool ready() = 0;
  // The reply as a new reference, or null with an exception set.
  virtual PyObject* finish() = 0;
  // The awaitable is discarded before finishing; drop the wake-up if it has
  // not fired. Returns true when the wake-up was dropped unfired.
  virtual bool discard() = 0;
  // References held by the operation (its receiver and raw arguments).
  virtual int traverse(visitproc visit, void* arg) = 0;
  virtual void clear() = 0;
};

// A new awaitable with the given __name__ and __qualname__, or null.
[[nodiscard]] PyObject* make_coroutine(const char* name, const char* qualname,
                                       std::unique_ptr<AsyncOp> op);

// Must be called once at module initialisation: registers the hook that
// stops wake-ups from touching the interpreter once it is finalizing.
[[nodiscard]] bool install_finalize_guard();

}  // namespace krul::py
