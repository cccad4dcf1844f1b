// zk/watch.h
//
// Watches and their notifications. A Watch is the caller's end of a
// persistent or persistent-recursive watch added through Client::add_watch.
// The client buffers the notifications that belong to the watch until the
// caller takes them: up to kMaxBufferedEvents (1024); past that, a new one
// replaces the newest buffered one, so a reader that falls that far behind
// loses notifications in between but never the latest. A watch ends
// with its session (close, connection loss): after a connection loss it
// first receives one notification of type None with the state Disconnected,
// after close() none. Buffered notifications are still handed out after the
// end; then next() reports Error::WatchEnded.
//
// Threading: a Watch belongs to the executor of the client that made it and
// is used only from that executor, like the client.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zk/constants.h"
#include "zk/error.h"

namespace krul::zk {

struct WatchedEvent {
  EventType type = EventType::None;
  KeeperState state = KeeperState::SyncConnected;
  std::string path;  // relative to the chroot; empty for a change of session state

  friend bool operator==(const WatchedEvent&, const WatchedEvent&) = default;
};

[[nodiscard]] std::string event_type_name(EventType type);
[[nodiscard]] std::string keeper_state_name(KeeperState state);

// The debugging form used in log lines:
// WatchedEvent { event_type: NodeCreated, keeper_state: SyncConnected, path: "/x" }
[[nodiscard]] std::string debug_string(const WatchedEvent& event);

namespace detail {

// Shared by the Watch and the client's registry, which holds it weakly: a
// watch whose Watch is gone receives nothing.
struct WatchState {
  WatchState(asio::any_io_executor executor, std::string watched_path, AddWatchMode watch_mode)
      : path(std::move(watched_path)), mode(watch_mode), wake(std::move(executor)) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  void push(WatchedEvent event);
  void end();

  const std::string path;
  const AddWatchMode mode;
  std::deque<WatchedEvent> events;
  bool ended = false;
  asio::steady_timer wake;         // never expires; cancel() wakes every waiter
  std::function<void()> listener;  // told of every notification and of the end
};

}  // namespace detail

class Watch {
 public:
  Watch() = default;  // an ended watch
  explicit Watch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

  // Waits for the next notification and takes it from the buffer. Fails with
  // Error::WatchEnded once the watch has ended and its buffer is empty, and
  // with asio::error::operation_aborted when the wait is cancelled. A
  // cancelled wait takes nothing, so next() can lose a race against other
  // waits (awaitable operators) without losing a notification.
  [[nodiscard]] asio::awaitable<Expected<WatchedEvent>> next();

  // Takes a buffered notification without waiting.
  [[nodiscard]] std::optional<WatchedEvent> try_next();
  // True when a notification is buffered (try_next() would take one).
  [[nodiscard]] bool has_next() const;

  // True when no notification will come any more: the watch has ended and
  // its buffer is empty.
  [[nodiscard]] bool ended() const;

  // Calls `listener` on the client's executor each time a notification is
  // buffered and when the watch ends, after waking next(). It must not
  // re-enter the client; it is how one wait can cover several watches (the
  // listener wakes it, then try_next() takes what came).
  void set_listener(std::function<void()> listener);

  [[nodiscard]] std::string path() const { return state_ ? state_->path : std::string(); }
  [[nodiscard]] AddWatchMode mode() const {
    return state_ ? state_->mode : AddWatchMode::Persistent;
  }

 private:
  std::shared_ptr<detail::WatchState> state_;
};

}  // namespace krul::zk

template <>
struct fmt::formatter<krul::zk::WatchedEvent> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const krul::zk::WatchedEvent& event, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(krul::zk::debug_string(event), ctx);
  }
};
