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
// Thread-safe: the two ends may live on different threads. If the sending end
// is destroyed without sending, the slot is closed and the receiver learns of
// it; if the receiver is gone, a sent value is dropped silently.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krul::engine {

namespace detail {

// What the receiver needs to know of a slot, whatever its value type.
struct SlotBase {
  enum class Delivery { kUnknown, kQueued, kRefused };

  virtual ~SlotBase() = default;
  [[nodiscard]] virtual bool has_value() const = 0;

  std::mutex mutex;
  std::condition_variable ready;
  bool closed = false;
  // A slot never handed to the channel counts as queued.
  Delivery delivery = Delivery::kQueued;
  std::function<void()> waker;  // called once, outside the lock, when done

  // REQUIRES: `mutex` held.
  [[nodiscard]] bool done() const {
    return has_value() || delivery == Delivery::kRefused ||
           (closed && delivery != Delivery::kUnknown);
  }

  // REQUIRES: called with `lock` held on `mutex`; releases it. Wakes the
  // receiver when the slot is done.
  void settle(std::unique_lock<std::mutex>& lock) {
    if (!done()) return;
    std::function<void()> w = std::move(waker);
    waker = nullptr;
    lock.unlock();
    ready.notify_all();
    if (w) w();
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
  // nothing.
  void send(T value) {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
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
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->done(); });
    return take_locked();
  }

  // Blocks the calling thread until the slot is done, leaving any value in
  // it for poll() and take().
  void wait_done() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->done(); });
  }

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
  // command channel was closed and the command never got in.
  enum class Poll { kReady, kPending, kClosed, kRefused };
  [[nodiscard]] Poll poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value()) return Poll::kReady;
    if (!state_->done()) return Poll::kPending;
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

template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::SlotState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace krul::engine
