// engine/interrupts.h
//
// What may cut a session's work short, and what wakes the session when it is
// idle. The session coroutine is spawned bound to slot(): while a cause is
// armed, its arrival emits a terminal cancellation there, which reaches
// whatever the work awaits at that moment (and, through the coroutine's
// cancellation state, every await after it). One signal per session, no
// racing waits per command.
//
// The causes: the stop request; a buffered cluster notification; the
// withdrawal of the command in progress by its requester (it has gone, or
// its deadline passed). A cause that arrives while it is not armed cuts
// nothing off: the stop is still remembered, a notification stays buffered
// in its watch, and a withdrawn command not yet taken is dropped when taken.
//
// Threading: the trigger_* calls, watch() and wake_soon() may come from any
// thread and post to the session's executor; everything else is used on that
// executor only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <memory>

#include "engine/async.h"
#include "engine/reply_slot.h"

namespace krul::engine {

class Interrupts : public std::enable_shared_from_this<Interrupts> {
 public:
  enum Cause : unsigned { kStop = 1, kClusterChange = 2, kWithdrawn = 4 };

  // REQUIRES: made by std::make_shared (the triggers keep it alive).
  explicit Interrupts(const asio::any_io_executor& executor);

  // The stop request: set once, it ends the work in progress and wakes the
  // idle wait and stop_wait().
  void trigger_stop();
  // A cluster notification is buffered. Posted, so that the cancellation
  // never runs inside the coordinator client's dispatch.
  void trigger_cluster_change();
  // `slot` was withdrawn: cuts the command off if it is the one in
  // progress (see Withdrawable).
  void trigger_withdrawn(std::shared_ptr<detail::SlotBase> slot);

  // Called with every command's slot as it is sent, from any thread: its
  // withdrawal reaches trigger_withdrawn(), and a deadline withdraws it as
  // timed out when it passes before the slot is done. The deadline's timer
  // lives on the session's executor alone (made, awaited and cancelled
  // there) and is cancelled once the slot is done, so that an answered
  // command leaves nothing waiting.
  void watch(const std::shared_ptr<detail::SlotBase>& slot);

  [[nodiscard]] bool stop_requested() const { return stop_set_; }
  // Completes once the stop is requested, or at once when the wait is
  // cancelled.
  [[nodiscard]] asio::awaitable<void> stop_wait();

  // The idle wait: completes when wake() is called (a command delivered, a
  // watch notified, the stop requested). A wake while nobody waits is lost,
  // so the session polls every source before it waits, on this same thread.
  [[nodiscard]] asio::awaitable<void> idle() { return idle_.wait(); }
  void wake() { idle_.notify(); }
  // wake() from any thread: posted to the session's executor, once for any
  // number of calls made before the posted wake-up runs (a caller that
  // finds one pending counts on it: the session polls after it).
  void wake_soon();

  [[nodiscard]] bool fired(Cause cause) const { return (fired_ & cause) != 0; }
  void clear(Cause cause) { fired_ &= ~cause; }
  // Records an armed cause as fired without emitting, for one the session
  // found for itself with nothing in flight to cut off.
  void note(Cause cause) {
    if ((armed_ & cause) != 0) fired_ |= cause;
  }

  [[nodiscard]] asio::cancellation_slot slot() { return signal_.slot(); }

  // Ends the Withdrawable window early, as its end() does; idempotent.
  void end_withdrawable() {
    current_ = nullptr;
    armed_ &= ~kWithdrawn;
  }

  // Arms a cause for its scope.
  class Armed {
   public:
    Armed(Interrupts& interrupts, Cause cause) : interrupts_(interrupts), cause_(cause) {
      interrupts_.armed_ |= cause_;
    }
    ~Armed() { interrupts_.armed_ &= ~cause_; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    Interrupts& interrupts_;
    Cause cause_;
  };

  // Arms kWithdrawn for the command whose reply slot is `slot` (nothing for
  // a command without one), for its scope or until end(): once a command
  // has been answered, the work that follows is no longer its own.
  class Withdrawable {
   public:
    Withdrawable(Interrupts& interrupts, const detail::SlotBase* slot)
        : interrupts_(interrupts), active_(slot != nullptr) {
      if (!active_) return;
      interrupts_.current_ = slot;
      interrupts_.armed_ |= kWithdrawn;
    }
    ~Withdrawable() { end(); }
    Withdrawable(const Withdrawable&) = delete;
    Withdrawable& operator=(const Withdrawable&) = delete;

    void end() {
      if (!active_) return;
      active_ = false;
      interrupts_.end_withdrawable();
    }

   private:
    Interrupts& interrupts_;
    bool active_;
  };

 private:
  void fire(Cause cause);

  asio::any_io_executor executor_;
  Event stop_event_;
  Event idle_;
  asio::cancellation_signal signal_;
  std::atomic<bool> wake_posted_ = false;
  bool stop_set_ = false;
  const detail::SlotBase* current_ = nullptr;  // the Withdrawable command
  unsigned armed_ = 0;
  unsigned fired_ = 0;
};

}  // namespace krul::engine
