// engine/reply_slot.h
//
// A reply slot carries exactly one value from the session task to the one
// requester waiting for it. The sending end is moved into a command; the
// receiving end stays with the requester, which either blocks on it or
// registers a waker that the filling thread calls once.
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
template <class T>
struct SlotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
  std::function<void()> waker;  // called once, outside the lock, when filled or closed

  // REQUIRES: called with `lock` held on `mutex`; releases it.
  void finish(std::unique_lock<std::mutex>& lock) {
    std::function<void()> w = std::move(waker);
    waker = nullptr;
    lock.unlock();
    ready.notify_all();
    if (w) w();
  }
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

  // Fills the slot; the sender is spent afterwards.
  void send(T value) {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->value.emplace(std::move(value));
    state->finish(lock);
  }

 private:
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->closed = true;
    state->finish(lock);
  }

  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}

  // Blocks the calling thread until the slot is filled or closed; nullopt
  // means closed without a value.
  [[nodiscard]] std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->closed; });
    return take_locked();
  }

  // Registers `waker`, called once from the filling thread. Returns false,
  // without registering, when the slot is already filled or closed.
  [[nodiscard]] bool set_waker(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value() || state_->closed) return false;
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

  enum class Poll { kReady, kPending, kClosed };
  [[nodiscard]] Poll poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->value.has_value()) return Poll::kReady;
    return state_->closed ? Poll::kClosed : Poll::kPending;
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
