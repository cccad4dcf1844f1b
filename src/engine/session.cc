#include "engine/session.h"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "engine/answers.h"
#include "engine/async.h"
#include "engine/cluster.h"
#include "engine/fan_out.h"
#include "engine/interrupts.h"
#include "engine/runtime.h"
#include "engine/session_task.h"
#include "types/log.h"

namespace krul::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = log::kDriverTarget;

std::string debug_string(const LoopEvent& e, const std::optional<Command>& command) {
  if (const auto* c = std::get_if<CommandEvent>(&e)) {
    return c->taken && command ? fmt::format("Command(Some({}))", debug_string(*command))
                               : std::string("Command(None)");
  }
  if (const auto* s = std::get_if<StateChangeEvent>(&e)) {
    return s->change == ClusterChange::kSizeChange ? "StateChange(SizeChange)"
                                                   : "StateChange(NodeUpDown)";
  }
  return "SchemaChange";
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

asio::awaitable<void> SessionTask::run() {
  std::exception_ptr failure;
  try {
    co_await run_until_stopped();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) end_by_exception(failure);
  // A stop may have cancelled the coroutine; what follows runs anyway.
  co_await asio::this_coro::reset_cancellation_state();
  log::info(kTarget, "Main loop terminated with status: {}", debug_string(state_));
  // Once the main loop has ended nothing reaches the cluster again, so the
  // node connections are closed and the lists let go at once: the drain
  // phase lasts as long as a handle does, and a caller may keep a stopped
  // handle for a long time.
  cluster_.release();
  std::exception_ptr drain_failure;
  try {
    co_await drain();
  } catch (...) {
    drain_failure = std::current_exception();
  }
  if (drain_failure) {
    // Nothing more can be answered: closing the channel refuses every
    // queued and later command, and their requesters learn it.
    log::error(kTarget, "Session task failed while draining: {}", exception_text(drain_failure));
    channel_->close();
  }
  log::debug(kTarget, "Session task finished");
}

asio::awaitable<void> SessionTask::run_until_stopped() {
  auto started = co_await (start() || interrupts_->stop_wait());
  if (started.index() == 1) {
    stop();
    co_return;
  }
  if (std::get<0>(started)) co_await main_loop();
}

asio::awaitable<bool> SessionTask::start() {
  Result<void> loaded = co_await cluster_.load([this] { on_watch(); });
  if (!loaded) {
    log::error(kTarget, "Failed to connect to coordinator: {}", loaded.error().display());
    state_ = SessionState::failed(loaded.error().display());
    cluster_.forget_coordinator();
    co_return false;
  }
  const bool connected = co_await connect_cluster();
  (void)connected;  // the state says it
  co_return true;
}

asio::awaitable<bool> SessionTask::connect_cluster() {
  const std::optional<bool> connected = co_await cluster_.connect_nodes();
  if (!connected) co_return false;
  state_ = *connected ? SessionState::connected() : SessionState::disconnected();
  co_return *connected;
}

asio::awaitable<void> SessionTask::handle_change(ClusterChange change) {
  // Each result is named: GCC 12 miscompiled a co_await inside a
  // condition here.
  const bool reloaded = co_await cluster_.reload(change);
  if (reloaded) {
    const bool connected = co_await connect_cluster();
    (void)connected;
  } else {
    const bool started = co_await start();
    (void)started;  // a failure has set the final state
  }
}

asio::awaitable<void> SessionTask::reload_schemas() {
  const bool reloaded = co_await cluster_.reload_schemas();
  if (reloaded) co_return;
  const bool started = co_await start();
  (void)started;
}

void SessionTask::end_by_exception(std::exception_ptr failure) {
  const std::string text = fmt::format("Session task failed: {}", exception_text(failure));
  log::error(kTarget, "{}", text);
  state_ = SessionState::failed(text);
  cluster_.forget_coordinator();
  // The command in progress, cut off by the session's end.
  if (std::optional<Command> command = std::exchange(current_, std::nullopt)) {
    std::visit([this](auto& c) { answer_ended(c); }, *command);
  }
}

void SessionTask::stop() {
  state_ = SessionState::stopped();
  cluster_.forget_coordinator();
}

asio::awaitable<void> SessionTask::main_loop() {
  for (;;) {
    // A stop requested while idle arrives here too, as does the channel's
    // closing.
    LoopEvent event = co_await next_event();
    // The event's text (every hyper-rectangle of a query) is built only
    // when the line is written.
    if (log::enabled(kTarget, log::Level::kDebug)) {
      log::debug(kTarget, "Main loop event: {}", debug_string(event, current_));
    }
    if (auto* c = std::get_if<CommandEvent>(&event)) {
      if (!c->taken || std::holds_alternative<StopCommand>(*current_)) {
        current_.reset();
        stop();
        co_return;
      }
      if (withdrawn(slot_of(*current_))) {
        // Its requester has gone or its deadline has passed: never run.
        log::debug(kTarget, "Command withdrawn before it was taken");
        current_.reset();
        continue;
      }
    }
    if (co_await run_event(event)) {
      if (std::optional<Command> command = std::exchange(current_, std::nullopt)) {
        std::visit([this](auto& cmd) { answer_ended(cmd); }, *command);
      }
      stop();
      co_return;
    }
    current_.reset();
    if (state_.is_final()) co_return;
  }
}

asio::awaitable<LoopEvent> SessionTask::next_event() {
  for (;;) {
    if (stopped()) co_return CommandEvent{false};
    if (std::optional<LoopEvent> e = poll_commands()) co_return std::move(*e);
    if (auto change = cluster_.coordinator()->poll_cluster_change()) {
      co_return StateChangeEvent{*change};
    }
    if (cluster_.coordinator()->poll_schema_change()) co_return SchemaChangeEvent{};
    co_await interrupts_->idle();
  }
}

std::optional<LoopEvent> SessionTask::poll_commands() {
  if (stashed_) {
    current_ = std::exchange(stashed_, std::nullopt);
    return CommandEvent{true};
  }
  if (channel_closed_) return CommandEvent{false};
  // Closed before the look, the channel takes no more commands: empty
  // then, it stays empty.
  const bool open = channel_->is_open();
  std::optional<LoopEvent> got;
  (void)channel_->try_receive([&](asio::error_code ec, Command&& command) {
    if (!ec) current_.emplace(std::move(command));
    got = CommandEvent{!ec};
  });
  if (!got && !open) {
    channel_closed_ = true;
    return CommandEvent{false};
  }
  return got;
}

void SessionTask::on_watch() {
  interrupts_->wake();
  Coordinator* coordinator = cluster_.coordinator();
  if (coordinator && coordinator->has_cluster_change()) interrupts_->trigger_cluster_change();
}

asio::awaitable<bool> SessionTask::run_event(LoopEvent& event) {
  if (stopped()) co_return true;
  std::exception_ptr failure;
  {
    const std::shared_ptr<detail::SlotBase> slot = current_ ? slot_of(*current_) : nullptr;
    Interrupts::Armed stop_armed(*interrupts_, Interrupts::kStop);
    Interrupts::Withdrawable withdrawable(*interrupts_, slot.get());
    try {
      co_await handle_event(event);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (stopped()) co_return true;
  if (interrupts_->fired(Interrupts::kWithdrawn)) {
    interrupts_->clear(Interrupts::kWithdrawn);
    co_await asio::this_coro::reset_cancellation_state();
    if (std::optional<Command> command = std::exchange(current_, std::nullopt)) {
      std::visit([this](auto& c) { answer_withdrawn(c); }, *command);
    }
    co_return false;
  }
  if (failure) std::rethrow_exception(failure);
  co_return false;
}

// Hands back the handler's own coroutine: one frame fewer per event.
asio::awaitable<void> SessionTask::handle_event(LoopEvent& event) {
  if (std::holds_alternative<CommandEvent>(event)) {
    return std::visit([this](auto& cmd) { return handle(cmd); }, *current_);
  }
  if (auto* s = std::get_if<StateChangeEvent>(&event)) return handle_change(s->change);
  return reload_schemas();
}

template <class C>
void SessionTask::answer_withdrawn(C& c) {
  if constexpr (kIsDataCommand<C>) cluster_.drop_connections();
  if constexpr (requires { c.reply.send(std::unexpected(RequestErrorKind::kCancelled)); }) {
    const std::shared_ptr<detail::SlotBase> slot = c.reply.slot();
    const RequestErrorKind kind =
        slot && slot->withdrawal_now() == detail::SlotBase::Withdrawal::kTimedOut
            ? RequestErrorKind::kTimedOut
            : RequestErrorKind::kCancelled;
    log::debug(kTarget, "Command cut off: {}", RequestError(kind).display());
    c.reply.send(std::unexpected(kind));
  }
}

asio::awaitable<void> SessionTask::drain() {
  for (;;) {
    if (!stashed_ && !channel_closed_) co_await receive();
    std::optional<Command> command = std::exchange(stashed_, std::nullopt);
    if (!command) {
      if (channel_closed_) co_return;
      continue;
    }
    std::visit([this](auto& c) { answer_ended(c); }, *command);
  }
}

asio::awaitable<void> SessionTask::receive() {
  auto [ec, command] = co_await channel_->async_receive(kAsTuple);
  if (!ec) {
    stashed_.emplace(std::move(command));
  } else if (ec != asio::experimental::error::channel_cancelled &&
             ec != asio::error::operation_aborted) {
    channel_closed_ = true;
  }
}

void SessionTask::answer_ended(StopCommand&) {}

void SessionTask::answer_ended(StatusCommand& c) { c.reply.send(state_); }

template <class C>
void SessionTask::answer_ended(C& c) {
  if constexpr (requires { c.bytes; }) c.bytes = {};  // let go before the caller hears back
  c.reply.send(std::unexpected(kAnswers<C>.ended));
}

struct CommandSender::Core {
  Core(std::shared_ptr<CommandChannel> c, std::shared_ptr<Interrupts> i)
      : channel(std::move(c)), interrupts(std::move(i)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // The last handle is gone: nobody can wait for what the session does now.
  ~Core() {
    channel->close();
    interrupts->trigger_stop();
  }

  std::shared_ptr<CommandChannel> channel;
  std::shared_ptr<Interrupts> interrupts;
};

CommandSender::CommandSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

void CommandSender::send(Command command, std::function<void(bool sent)> done) const {
  std::shared_ptr<detail::SlotBase> slot = slot_of(command);
  if (slot) core_->interrupts->watch(slot);
  // With room in the channel the command goes in from this thread, and its
  // slot, which counts as queued until told otherwise, needs no notice; the
  // session is woken once for all the commands sent before it runs the
  // wake-up. That spares the runtime thread a completion per command, and
  // when it is busy, the wake-ups. A full or closed channel takes the
  // waiting send below, in order: while any send waits, the channel has no
  // room.
  if (!done && core_->channel->try_send(asio::error_code{}, std::move(command))) {
    core_->interrupts->wake_soon();
    return;
  }
  if (slot) slot->await_delivery();
  // The completion holds the core, so the channel stays open while a send is
  // pending. It runs on the session's executor once the command is in the
  // channel, and wakes the session if it is idle.
  core_->channel->async_send(
      // try_send forwards the command and moves from it only when it gets in.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      asio::error_code{}, std::move(command),
      [core = core_, slot = std::move(slot), done = std::move(done)](asio::error_code ec) {
        if (slot) slot->delivered(!ec);
        if (done) done(!ec);
        core->interrupts->wake();
      });
}

ReplyReceiver<std::monostate> CommandSender::stop() const {
  core_->interrupts->trigger_stop();
  auto [queued, receiver] = make_reply_slot<std::monostate>();
  auto shared = std::make_shared<ReplySender<std::monostate>>(std::move(queued));
  send(StopCommand{}, [shared](bool sent) {
    if (sent) shared->send(std::monostate{});
    // Refused: the sender goes with this callback, and the slot learns it.
  });
  return receiver;
}

CommandSender start(const SessionConfig& config, asio::io_context& io) {
  auto channel = std::make_shared<CommandChannel>(io, kCommandCapacity);
  auto interrupts = std::make_shared<Interrupts>(io.get_executor());
  auto session = std::make_shared<SessionTask>(config, channel, interrupts);
  // The session's executor marks every record written on its behalf with its
  // number; the completion keeps the signal behind the slot alive as long as
  // the coroutine.
  asio::co_spawn(
      session_executor(io), [session]() -> asio::awaitable<void> { co_await session->run(); },
      asio::bind_cancellation_slot(interrupts->slot(), [interrupts](std::exception_ptr e) {
        // run() turns every failure into a state; this is the last guard.
        if (e) log::error(kTarget, "Session task failed: {}", exception_text(e));
      }));
  return CommandSender(
      std::make_shared<CommandSender::Core>(std::move(channel), std::move(interrupts)));
}

}  // namespace krul::engine
