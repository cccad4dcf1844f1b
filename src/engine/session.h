// engine/session.h
//
// The session task and its command channel. `start` copies the configuration,
// creates the bounded command channel (kCommandCapacity commands), spawns the
// task on the given io_context and returns the sending end. The task alone
// owns the session's state; the outside reaches it only through commands.
//
// A CommandSender is a cheap, thread-safe, shared handle. When the last copy
// is destroyed the channel closes and the task stops at once (if it has not
// already), then ends once it has drained what it still holds.
//
// An exception inside the task ends the session in the failed state; the
// command in progress and every queued one get the ended-session answers.
//
// A command its requester withdraws (ReplyReceiver::abandon, or a deadline
// that passes) is never run if the task has not taken it yet, and is cut off
// at once if it is running: a data command's node connections are closed,
// not drained, so that no late reply is read as another's, and the next data
// command connects again. The session's state does not change.
#pragma once

#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "engine/command.h"
#include "engine/config.h"

namespace krul::engine {

inline constexpr std::size_t kCommandCapacity = 8;

using CommandChannel = asio::experimental::concurrent_channel<void(asio::error_code, Command)>;

class CommandSender {
 public:
  // Queues `command`, waiting (without blocking any thread) while the channel
  // is full. `done` is called once, on the runtime thread, with true when the
  // command is in the channel and false when the channel was closed; the
  // command's reply slot learns the same. Without `done`, a command that
  // finds room goes in at once from the calling thread.
  void send(Command command, std::function<void(bool sent)> done) const;

  // Sends the command `make(reply sender)` builds and returns the receiving
  // end of its reply. With a deadline, the command is withdrawn when it
  // passes before the answer: the receiver is done (Poll::kTimedOut) and
  // the command is cut off like an abandoned one (ReplyReceiver::abandon).
  template <class T, class Make>
  [[nodiscard]] ReplyReceiver<T> request(Make&& make, Deadline deadline = {}) const {
    auto [reply, receiver] = make_reply_slot<T>(deadline);
    send(std::forward<Make>(make)(std::move(reply)), nullptr);
    return receiver;
  }

  // request() and a blocking wait for the reply; the Poll value says why
  // there is none.
  template <class T, class Make>
  [[nodiscard]] std::expected<T, typename ReplyReceiver<T>::Poll> call(Make&& make) const {
    ReplyReceiver<T> receiver = request<T>(std::forward<Make>(make));
    std::optional<T> reply = receiver.wait();
    if (!reply) return std::unexpected(receiver.poll());
    return std::move(*reply);
  }

  // Asks the session to stop: the session ends at once, whatever it is
  // doing (a command in progress gets the answer of a command cut off by the
  // session's end), and a Stop command is queued behind the others. The
  // receiver is done once that command is in the channel (a value) or was
  // refused.
  [[nodiscard]] ReplyReceiver<std::monostate> stop() const;

 private:
  friend CommandSender start(const SessionConfig& config, asio::io_context& io);
  struct Core;
  explicit CommandSender(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};
[[nodiscard]] CommandSender start(const SessionConfig& config, asio::io_context& io);

}  // namespace krul::engine
