// zk/watch.cc
#include "zk/watch.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace krul::zk {
namespace {

// Carries notifications from the client to whoever waits on a watch, and renders events as log
// text. The producing side, push() and end(), changes the shared WatchState, cancels its timer to
// wake waiters and then calls the listener. The consuming side, next() and try_next(), takes from
// the front of the same deque, so arrival order is kept. No lock guards that state, so both sides
// must run on one executor.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string event_type_name(EventType type) {
  switch (type) {
    case EventType::None:
      return "None";
    case EventType::NodeCreated:
      return "NodeCreated";
    case EventType::NodeDeleted:
      return "NodeDeleted";
    case EventType::NodeDataChanged:
      return "NodeDataChanged";
    case EventType::NodeChildrenChanged:
      return "NodeChildrenChanged";
    case EventType::DataWatchRemoved:
      return "DataWatchRemoved";
    case EventType::ChildWatchRemoved:
      return "ChildWatchRemoved";
    case EventType::PersistentWatchRemoved:
      return "PersistentWatchRemoved";
  }
  // The switch has no default, so a number cast to EventType that matches no enumerator lands
  // here.
  return fmt::format("Unknown({})", static_cast<std::int32_t>(type));
}

std::string keeper_state_name(KeeperState state) {
  switch (state) {
    case KeeperState::Disconnected:
      return "Disconnected";
    case KeeperState::SyncConnected:
      return "SyncConnected";
    case KeeperState::AuthFailed:
      return "AuthFailed";
    case KeeperState::ConnectedReadOnly:
      return "ConnectedReadOnly";
    case KeeperState::SaslAuthenticated:
      return "SaslAuthenticated";
    case KeeperState::Closed:
      return "Closed";
    case KeeperState::Expired:
      return "Expired";
  }
  return fmt::format("Unknown({})", static_cast<std::int32_t>(state));
}

std::string debug_string(const WatchedEvent& event) {
  std::string out = "WatchedEvent { event_type: ";
  out += event_type_name(event.type);
  out += ", keeper_state: ";
  out += keeper_state_name(event.state);
  out += ", path: ";
  append_quoted(out, event.path);
  out += " }";
  return out;
}

namespace detail {

void WatchState::push(WatchedEvent event) {
  if (ended) return;
  if (events.size() < kMaxBufferedEvents) {
    events.push_back(std::move(event));
  } else {
    // With 1024 events waiting, the next one overwrites the 1024th; the oldest 1023 stay and the
    // size does not grow.
    events.back() = std::move(event);
  }
  // Cancelling wakes only waits already pending, so the event has to be stored first: next() looks
  // in the buffer before it waits.
  wake.cancel();
  if (listener) listener();
}

void WatchState::end() {
  ended = true;
  wake.cancel();
  if (listener) listener();
}

}  // namespace detail

asio::awaitable<Expected<WatchedEvent>> Watch::next() {
  const auto aborted = std::unexpected(std::error_code(asio::error::operation_aborted));
  auto state = state_;  // the Watch may be moved or destroyed while this waits
  if (!state) co_return std::unexpected(make_error_code(Error::WatchEnded));
  // Suspend once before taking anything: an operand of an awaitable operator
  // that completed without suspending would be posted, and a competitor
  // finishing first would discard it together with the notification it took.
  // After a suspension, completion is dispatched at once, and a loser sees its
  // cancellation here before it takes anything.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // By default, awaiting an operation in a cancelled coroutine throws; leaving here turns that
  // into a returned error.
  if (cancelled(cancellation)) co_return aborted;
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  for (;;) {
    const asio::cancellation_state now = co_await asio::this_coro::cancellation_state;
    if (cancelled(now)) co_return aborted;
    if (!state->events.empty()) {
      WatchedEvent event = std::move(state->events.front());
      state->events.pop_front();
      co_return event;
    }
    if (state->ended) co_return std::unexpected(make_error_code(Error::WatchEnded));
    // Both wake.cancel() and a cancelled coroutine end this wait with operation_aborted, so the
    // result is ignored, and as_tuple keeps it from being thrown. The loop then checks which it
    // was. If several waiters wake for one event, the first takes it and the others wait again.
    co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

std::optional<WatchedEvent> Watch::try_next() {
  if (!state_ || state_->events.empty()) return std::nullopt;
  WatchedEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

void Watch::set_listener(std::function<void()> listener) {
  // Events already buffered cause no call, so a listener set late needs a try_next() pass to catch
  // up.
  if (state_) state_->listener = std::move(listener);
}

bool Watch::has_next() const { return state_ && !state_->events.empty(); }

bool Watch::ended() const { return !state_ || (state_->ended && state_->events.empty()); }

}  // namespace krul::zk
