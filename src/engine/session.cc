#include "engine/session.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "types/log.h"

namespace krul::engine {
namespace {

constexpr std::string_view kTarget = "krul_driver::v1";
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Everything the task owns. Only the task's coroutine touches it.
class Session {
 public:
  Session(SessionConfig config, std::shared_ptr<CommandChannel> channel)
      : config_(std::move(config)), channel_(std::move(channel)) {}

  asio::awaitable<void> run() {
    co_await main_loop();
    log::info(kTarget, "Main loop terminated with status: {}", debug_string(state_));
    co_await drain();
    log::debug(kTarget, "Session task finished");
  }

 private:
  // A received command, or nothing when every sender is gone.
  asio::awaitable<std::optional<Command>> next_command() {
    auto [ec, command] = co_await channel_->async_receive(kAsTuple);
    if (ec) co_return std::nullopt;
    co_return std::move(command);
  }

  asio::awaitable<void> main_loop() {
    for (;;) {
      std::optional<Command> command = co_await next_command();
      log::debug(kTarget, "Main loop event: Command({})",
                 command ? "Some(" + debug_string(*command) + ")" : std::string("None"));
      if (!command || std::holds_alternative<StopCommand>(*command)) {
        stop();
        co_return;
      }
      std::visit([this](auto& c) { handle(c); }, *command);
    }
  }

  void handle(StatusCommand& c) { c.reply.send(state_); }
  void handle(StopCommand&) {}

  void stop() { state_ = SessionState::stopped(); }

  // After the main loop: answer every command at once, without the network,
  // until the channel is closed and empty.
  asio::awaitable<void> drain() {
    for (;;) {
      std::optional<Command> command = co_await next_command();
      if (!command) co_return;
      std::visit([this](auto& c) { drain_answer(c); }, *command);
    }
  }

  void drain_answer(StatusCommand& c) { c.reply.send(state_); }
  void drain_answer(StopCommand&) {}

  SessionConfig config_;
  std::shared_ptr<CommandChannel> channel_;
  SessionState state_ = SessionState::disconnected();
};

}  // namespace

struct CommandSender::Core {
  explicit Core(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { channel->close(); }

  std::shared_ptr<CommandChannel> channel;
};

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel)
    : core_(std::make_shared<Core>(std::move(channel))) {}

void CommandSender::send(Command command, std::function<void(bool sent)> done) const {
  // The completion holds the core, so the channel stays open while a send is
  // pending.
  core_->channel->async_send(asio::error_code{}, std::move(command),
                             [core = core_, done = std::move(done)](asio::error_code ec) {
                               if (done) done(!ec);
                             });
}

CommandSender start(const SessionConfig& config, asio::io_context& io) {
  auto channel = std::make_shared<CommandChannel>(io, kCommandCapacity);
  auto session = std::make_shared<Session>(config, channel);
  asio::co_spawn(
      io, [session]() -> asio::awaitable<void> { co_await session->run(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error(kTarget, "Session task failed: {}", ex.what());
        }
      });
  return CommandSender(std::move(channel));
}

}  // namespace krul::engine
