// engine/reply_slot.h
//
// A reply slot carries exactly one value from the session task to the one
// requester waiting for it. The sending end is moved into a command; the
// receiving end stays with the requester, which either blocks on it or
// registers a waker that the filling thread calls once.
//
// A slot whose command goes through the command channel also learns whether
// the command got in: a refused command (the channel was closed) and a
// command the session dropped unanswered are told apart, and the receiver is
// woken only once that is known.
//
// The slot is also the requester's side of the command: it may carry a
// deadline, and the requester may withdraw the command (abandon(): it has
// gone; or the deadline passed). A withdrawn slot is done at once, takes no
// value afterwards, and tells the session, which never runs a withdrawn
// command it has not yet taken and cuts off the one it is running.
//
// Thread-safe: the two ends may live on different threads. If the sending end
// is destroyed without sending, the slot is closed and the receiver learns of
// it; if the receiver is gone, a sent value is dropped silently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krul::engine {

namespace detail {

// The receiver's blocking wait sleeps on the slot's own futex word rather than
// a condition variable: glibc's condition variable takes its mutex back as
// contended after every wake-up, so each answered wait paid one more futex
// wake with nobody to wake.
class DoneWord {
 public:
  // Called once, when the slot becomes done; wakes a sleeping waiter.
  void publish() {
    if (word_.exchange(kDone, std::memory_order_acq_rel) == kSleeper) wake();
  }
  [[nodiscard]] bool done() const { return word_.load(std::memory_order_acquire) == kDone; }
  // Sleeps until done or `until` (nullopt: no limit): true once done.
  [[nodiscard]] bool wait(std::optional<std::chrono::steady_clock::time_point> until);

 private:
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kSleeper = 1;  // pending, and a waiter may sleep
  static constexpr std::uint32_t kDone = 2;

  void wake();

  std::atomic<std::uint32_t> word_{kPending};
};

// What the receiver and the session need to know of a slot, whatever its
// value type.
struct SlotBase : std::enable_shared_from_this<SlotBase> {
  using Clock = std::chrono::steady_clock;
  enum class Delivery { kUnknown, kQueued, kRefused };
  // Why the requester stopped waiting before an answer came.
  enum class Withdrawal : std::uint8_t { kNone, kAbandoned, kTimedOut };

  virtual ~SlotBase() = default;
  [[nodiscard]] virtual bool has_value() const = 0;

  std::mutex mutex;
  DoneWord ready;
  bool closed = false;
  // A slot never handed to the channel counts as queued.
  Delivery delivery = Delivery::kQueued;
  Withdrawal withdrawal = Withdrawal::kNone;
  // Set when the slot is made, read-only afterwards.
  std::optional<Clock::time_point> deadline;
  std::function<void()> waker;  // called once, outside the lock, when done
  // Set by the command channel. `withdrawn` is called once, outside the lock,
  // on the withdrawing thread; `finished` once, outside the lock, when the
  // slot is done.
  std::function<void(std::shared_ptr<SlotBase>)> withdrawn;
  std::function<void()> finished;

  // REQUIRES: `mutex` held.
  [[nodiscard]] bool done() const {
    return has_value() || delivery == Delivery::kRefused ||
           (closed && delivery != Delivery::kUnknown) || withdrawal != Withdrawal::kNone;
  }

  // REQUIRES: called with `lock` held on `mutex`; releases it. Wakes the
  // receiver when the slot is done.
  void settle(std::unique_lock<std::mutex>& lock) {
    if (!done()) return;
    std::function<void()> w = std::exchange(waker, nullptr);
    std::function<void()> f = std::exchange(finished, nullptr);
    lock.unlock();
    ready.publish();
    if (w) w();
    if (f) f();
  }

  // Marks the slot withdrawn unless it is done already: false then. An
  // abandoned slot drops its waker uncalled (nobody waits any more); a timed
  // out one wakes its receiver. Never blocks beyond the slot's own lock.
  bool withdraw(Withdrawal why) {
    std::function<void()> dropped;
    std::function<void(std::shared_ptr<SlotBase>)> tell;
    std::unique_lock lock(mutex);
    if (done()) return false;
    withdrawal = why;
    if (why == Withdrawal::kAbandoned) dropped = std::exchange(waker, nullptr);
    tell = std::exchange(withdrawn, nullptr);
    settle(lock);
    if (tell) tell(shared_from_this());
    return true;
  }

  [[nodiscard]] Withdrawal withdrawal_now() {
    std::lock_guard lock(mutex);
    return withdrawal;
  }

  // Installs the command channel's hooks. False, installing nothing, when
  // the slot is done already.
  bool watch(std::function<void(std::shared_ptr<SlotBase>)> on_withdrawn,
             std::function<void()> on_finished) {
    std::lock_guard lock(mutex);
    if (done()) return false;
    withdrawn = std::move(on_withdrawn);
    finished = std::move(on_finished);
    return true;
  }

  // Called by the command channel before and after it takes the command.
  void await_delivery() {
    std::lock_guard lock(mutex);
    delivery = Delivery::kUnknown;
  }
  void delivered(bool queued) {
    std::unique_lock lock(mutex);
    delivery = queued ? Delivery::kQueued : Delivery::kRefused;
    settle(lock);
  }
};

template <class T>
struct SlotState final : SlotBase {
  [[nodiscard]] bool has_value() const override { return value.has_value(); }
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  using Value = T;

  explicit ReplySender(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Fills the slot; the sender is spent afterwards, and sending again does
  // nothing. A withdrawn slot drops the value.
  void send(T value) {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    if (state->withdrawal != detail::SlotBase::Withdrawal::kNone) return;
    state->value.emplace(std::move(value));
    state->settle(lock);
  }

  // The slot, for the command channel's delivery notice; null once spent.
  [[nodiscard]] std::shared_ptr<detail::SlotBase> slot() const { return state_; }

 private:
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->closed = true;
    state->settle(lock);
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}

  // Blocks the calling thread until the slot is done; nullopt means no value
  // (poll() then says why).
  [[nodiscard]] std::optional<T> wait() {
    (void)state_->ready.wait(std::nullopt);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Blocks the calling thread until the slot is done, leaving any value in
  // it for poll() and take().
  void wait_done() { (void)state_->ready.wait(std::nullopt); }

  // wait_done() for at most `timeout` / until `until`: true once the slot is
  // done. For a wait that wakes now and then to look at something else.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout) {
    return wait_until(detail::SlotBase::Clock::now() + timeout);
  }
  [[nodiscard]] bool wait_until(detail::SlotBase::Clock::time_point until) {
    return state_->ready.wait(until);
  }

  // The requester has gone (an interrupted wait, a cancelled awaitable):
  // the command is withdrawn. Not yet taken by the session, it is never run;
  // running, it is cut off at once. A registered waker is dropped uncalled,
  // and an answer that comes later is dropped. Does nothing once the slot
  // is done. Thread-safe and idempotent; never waits for the session.
  void abandon() { (void)state_->withdraw(detail::SlotBase::Withdrawal::kAbandoned); }

  // Registers `waker`, called once from the thread that completes the slot.
  // Returns false, without registering, when the slot is already done.
  [[nodiscard]] bool set_waker(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->done()) return false;
    state_->waker = std::move(waker);
    return true;
  }

  // Drops a registered waker; afterwards it will not be called. Returns true
  // when a waker was removed before it could be called.
  bool clear_waker() {
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(state_->waker);
    state_->waker = nullptr;
    return static_cast<bool>(dropped);
  }

  // kClosed: the command was taken but never answered; kRefused: the
  // command channel was closed and the command never got in; kTimedOut: its
  // deadline passed before the answer; kAbandoned: abandon() came first.
  enum class Poll { kReady, kPending, kClosed, kRefused, kTimedOut, kAbandoned };
  [[nodiscard]] Poll poll() {
    using Withdrawal = detail::SlotBase::Withdrawal;
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value()) return Poll::kReady;
    if (!state_->done()) return Poll::kPending;
    if (state_->withdrawal == Withdrawal::kTimedOut) return Poll::kTimedOut;
    if (state_->withdrawal == Withdrawal::kAbandoned) return Poll::kAbandoned;
    return state_->delivery == detail::SlotBase::Delivery::kRefused ? Poll::kRefused
                                                                    : Poll::kClosed;
  }

  // REQUIRES: poll() returned kReady.
  [[nodiscard]] T take() {
    std::lock_guard lock(state_->mutex);
    return *take_locked();
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

// The command of a slot with a deadline is withdrawn as timed out when the
// deadline passes before its answer (once the command channel has it).
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot(Deadline deadline = {}) {
  auto state = std::make_shared<detail::SlotState<T>>();
  state->deadline = deadline;
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace krul::engine
