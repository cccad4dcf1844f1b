// engine/session.h
//
// The session task and its command channel. `start` copies the configuration,
// creates the bounded command channel (kCommandCapacity commands), spawns the
// task on the given io_context and returns the sending end. The task alone
// owns the session's state; the outside reaches it only through commands.
//
// A CommandSender is a cheap, thread-safe, shared handle. When the last copy
// is destroyed the channel closes; the task then stops (if it has not already)
// and ends once it has drained what it still holds.
#pragma once

#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>

#include "engine/command.h"
#include "engine/config.h"

namespace krul::engine {

inline constexpr std::size_t kCommandCapacity = 8;

using CommandChannel = asio::experimental::concurrent_channel<void(asio::error_code, Command)>;

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandChannel> channel);

  // Queues `command`, waiting (without blocking any thread) while the channel
  // is full. `done` is called once, on the runtime thread, with true when the
  // command is in the channel and false when the channel was closed.
  void send(Command command, std::function<void(bool sent)> done) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

[[nodiscard]] CommandSender start(const SessionConfig& config, asio::io_context& io);

}  // namespace krul::engine
