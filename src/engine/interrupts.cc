#include "engine/interrupts.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <optional>

namespace krul::engine {

Interrupts::Interrupts(const asio::any_io_executor& executor)
    : executor_(executor), stop_event_(executor), idle_(executor) {}

void Interrupts::trigger_stop() {
  asio::post(executor_, [self = shared_from_this()] {
    self->stop_set_ = true;
    self->stop_event_.notify();
    self->wake();
    self->fire(kStop);
  });
}

void Interrupts::wake_soon() {
  if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(executor_, [self = shared_from_this()] {
    // An exchange, not a store: it reads the flag as the last caller that
    // counted on this wake-up left it, so what that caller queued before is
    // seen by the poll that follows.
    (void)self->wake_posted_.exchange(false, std::memory_order_acq_rel);
    self->wake();
  });
}

void Interrupts::trigger_cluster_change() {
  asio::post(executor_, [self = shared_from_this()] { self->fire(kClusterChange); });
}

void Interrupts::trigger_withdrawn(std::shared_ptr<detail::SlotBase> slot) {
  // The slot is held until the look, so that its address cannot be taken by
  // another command's slot meanwhile.
  asio::post(executor_, [self = shared_from_this(), slot = std::move(slot)] {
    if (slot.get() == self->current_) self->fire(kWithdrawn);
  });
}

void Interrupts::watch(const std::shared_ptr<detail::SlotBase>& slot) {
  auto on_withdrawn = [self = shared_from_this()](std::shared_ptr<detail::SlotBase> s) {
    self->trigger_withdrawn(std::move(s));
  };
  if (!slot->deadline) {
    (void)slot->watch(std::move(on_withdrawn), nullptr);
    return;
  }
  struct DeadlineTimer {
    std::optional<asio::steady_timer> timer;
    bool finished = false;
  };
  auto deadline = std::make_shared<DeadlineTimer>();
  auto on_finished = [deadline, executor = executor_] {
    asio::dispatch(executor, [deadline] {
      deadline->finished = true;
      if (deadline->timer) deadline->timer->cancel();
    });
  };
  // Posted before the slot can finish, so it runs before the cancel.
  asio::post(executor_, [deadline, executor = executor_, at = *slot->deadline,
                         weak = std::weak_ptr<detail::SlotBase>(slot)] {
    if (deadline->finished) return;
    deadline->timer.emplace(executor, at);
    deadline->timer->async_wait([deadline, weak](const asio::error_code& ec) {
      if (ec) return;
      if (std::shared_ptr<detail::SlotBase> s = weak.lock()) {
        (void)s->withdraw(detail::SlotBase::Withdrawal::kTimedOut);
      }
    });
  });
  (void)slot->watch(std::move(on_withdrawn), std::move(on_finished));
}

asio::awaitable<void> Interrupts::stop_wait() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (!stop_set_ && !cancelled(state)) co_await stop_event_.wait();
}

void Interrupts::fire(Cause cause) {
  if ((armed_ & cause) == 0) return;
  fired_ |= cause;
  signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace krul::engine
