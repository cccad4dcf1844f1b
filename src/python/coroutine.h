// python/coroutine.h
//
// The awaitable returned by every async_ method: a small coroutine object
// (send, throw, close, __await__, __next__) driving one AsyncOp. Nothing
// happens at creation; the first step converts the arguments and sends the
// command. Each wait is a future-compatible object of the loop of the first
// step (loop_wait.h), resolved in that loop's thread by its completion queue
// (loop_queue.h): the runtime thread only queues the wait, without the
// interpreter lock.
//
// One task awaits an awaitable: a step while the current wait's future is
// unresolved (a second task, on this loop or another) raises RuntimeError
// "coroutine is being awaited already" and leaves the first await as it
// was; a step while another step of it runs (from another thread while that
// step is without the interpreter lock, or from Python code that step runs)
// raises ValueError "coroutine already executing".
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "python/py.h"

namespace krul::py {

class AsyncOp {
 public:
  virtual ~AsyncOp() = default;
  // First step, interpreter lock held: convert the arguments and send the
  // first command. Returns false with a Python exception set.
  virtual bool start() = 0;
  // True once the result is known. May move the operation on (an operation
  // of several requests sends its next one here).
  virtual bool poll() = 0;
  // Arranges for `wake` to be called once when what the operation now waits
  // for arrives. Returns false, registering nothing, when it has already
  // arrived (poll again).
  virtual bool set_wake(std::function<void()> wake) = 0;
  // The result as a new reference, or null with an exception set.
  // REQUIRES: poll() returned true.
  virtual PyObject* finish() = 0;
  // The awaitable is given up while it waits (cancelled, closed, collected):
  // the command is withdrawn, and its wake-up will not come.
  virtual void discard() = 0;
  // References held by the operation (the handle and the raw arguments).
  virtual int traverse(visitproc visit, void* arg) = 0;
  virtual void clear() = 0;
};

// The raw arguments of one call, held: a method has a handful, kept in
// place (a longer list goes to the heap).
class CallArgs {
 public:
  explicit CallArgs(std::span<PyObject* const> args) : size_(args.size()) {
    if (size_ > kInline) heap_ = std::make_unique<Ref[]>(size_);
    Ref* to = data();
    for (std::size_t i = 0; i < size_; ++i) to[i] = Ref::borrow(args[i]);
  }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const Ref& operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] const Ref* begin() const { return data(); }
  [[nodiscard]] const Ref* end() const { return data() + size_; }

  // Drops the references; the list is empty before any of them goes (a
  // release may run code that looks at it).
  void clear() {
    Ref* held = data();
    const std::size_t n = std::exchange(size_, 0);
    for (std::size_t i = 0; i < n; ++i) Ref dropped = std::move(held[i]);
  }

 private:
  static constexpr std::size_t kInline = 6;
  [[nodiscard]] Ref* data() { return heap_ ? heap_.get() : inline_.data(); }
  [[nodiscard]] const Ref* data() const { return heap_ ? heap_.get() : inline_.data(); }

  std::size_t size_;
  std::array<Ref, kInline> inline_;
  std::unique_ptr<Ref[]> heap_;
};

// An operation on a session handle that keeps the handle and the call's raw
// arguments until it starts converting them, visible to the cycle collector.
class HandleCallOp : public AsyncOp {
 public:
  HandleCallOp(PyObject* self, std::span<PyObject* const> args)
      : self_(Ref::borrow(self)), args_(args) {}

  int traverse(visitproc visit, void* arg) final {
    Py_VISIT(self_.get());
    for (const Ref& a : args_) Py_VISIT(a.get());
    return 0;
  }
  void clear() final {
    self_ = Ref();
    args_.clear();
  }

 protected:
  Ref self_;
  CallArgs args_;
};

// A new awaitable with the given __name__ and __qualname__, or null.
// REQUIRES: both texts have static storage (string literals): their Python
// strings are made once and kept, by address.
[[nodiscard]] PyObject* make_coroutine(const char* name, const char* qualname,
                                       std::unique_ptr<AsyncOp> op);

// Fails every awaitable still waiting for a wake-up with RuntimeError "the
// interpreter is shutting down". Called once, when shutdown begins.
// REQUIRES: the interpreter lock is held.
void fail_pending_awaitables();

}  // namespace krul::py
