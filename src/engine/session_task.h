// engine/session_task.h
//
// The session task, private to the engine: its loop and phases are in
// session.cc, its command handlers in commands.cc. One event at a time: a
// command, a cluster notification, a schema notification; the stop request
// ends the work in progress whatever it waits for, and a withdrawal the work
// of the command it withdraws. Used only on the runtime's thread.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/answers.h"
#include "engine/cluster.h"
#include "engine/command.h"
#include "engine/interrupts.h"
#include "engine/session.h"
#include "engine/state.h"

namespace krul::engine {

// What the main loop waits for.
// A command taken from the channel is kept in the task's current_ from the
// start, so that it is not moved through every await on its way there.
struct CommandEvent {
  bool taken = false;  // false: every sender is gone
};
struct StateChangeEvent {
  ClusterChange change;
};
struct SchemaChangeEvent {};
using LoopEvent = std::variant<CommandEvent, StateChangeEvent, SchemaChangeEvent>;

// A command's reply slot; null for Stop.
inline std::shared_ptr<detail::SlotBase> slot_of(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::shared_ptr<detail::SlotBase> {
        if constexpr (requires { c.reply; }) {
          return c.reply.slot();
        } else {
          return nullptr;
        }
      },
      command);
}

inline bool withdrawn(const std::shared_ptr<detail::SlotBase>& slot) {
  return slot && slot->withdrawal_now() != detail::SlotBase::Withdrawal::kNone;
}

class SessionTask {
 public:
  SessionTask(SessionConfig config, std::shared_ptr<CommandChannel> channel,
              std::shared_ptr<Interrupts> interrupts)
      : cluster_(std::move(config)),
        channel_(std::move(channel)),
        interrupts_(std::move(interrupts)) {}
  // Every failure inside ends here as a state: an exception ends the session
  // in the failed state, and every command still held gets its ended-session
  // answer, so no requester waits for a reply that cannot come.
  asio::awaitable<void> run();

 private:
  // -- phases and state (session.cc) -----------------------------------------

  asio::awaitable<void> run_until_stopped();
  // The connecting phase, also the full reconnect after a failed reload.
  // Returns false when the session has failed.
  asio::awaitable<bool> start();
  // Connects to every live node when the liveness rule passes; the state
  // says the outcome, which is also returned. An attempt cut off changes
  // nothing.
  asio::awaitable<bool> connect_cluster();
  // A failed reload connects to the coordinator from scratch; if that fails
  // too, the session has failed.
  asio::awaitable<void> handle_change(ClusterChange change);
  asio::awaitable<void> reload_schemas();
  void end_by_exception(std::exception_ptr failure);
  // True once the stop is requested; work it cut off gets the cut-off
  // answer, not the failure the interruption caused.
  [[nodiscard]] bool stopped() const { return interrupts_->stop_requested(); }
  void stop();

  // -- the main loop (session.cc) --------------------------------------------

  asio::awaitable<void> main_loop();
  // The stop request first, then the three sources, taken in the order
  // command channel, cluster watches, schema watch whenever more than one is
  // ready, so a command already waiting is handled before any notification;
  // otherwise the first source to become ready wins. The idle wait between
  // polls takes nothing: every source wakes it (a command's delivery, a
  // watch's listener, the stop request), and the poll takes what came.
  asio::awaitable<LoopEvent> next_event();
  std::optional<LoopEvent> poll_commands();
  // Every watch notification wakes the idle wait; a cluster notification
  // also interrupts a data command's work when that is armed.
  void on_watch();
  // Handles the event with the stop armed, and the withdrawal of the command
  // it carries: true when the stop request came first or cut the handling
  // off. An exception the cut-off caused (an await after the cancellation
  // throws) is the stop's, not a failure. A command withdrawn while it runs
  // is cut off the same way, and answered here.
  asio::awaitable<bool> run_event(LoopEvent& event);
  asio::awaitable<void> handle_event(LoopEvent& event);

  // -- commands in the main loop (commands.cc) --------------------------------

  asio::awaitable<void> handle(StopCommand&);
  asio::awaitable<void> handle(StatusCommand& c);
  asio::awaitable<void> handle(ListNodesCommand& c);
  asio::awaitable<void> handle(ListTablesCommand& c);
  asio::awaitable<void> handle(CreateTableCommand& c);
  asio::awaitable<void> handle(DropTableCommand& c);
  asio::awaitable<void> handle(DeleteRowsCommand& c);
  asio::awaitable<void> handle(InsertRowsCommand& c);
  // The table is looked up as a listing would find it; the bytes are checked
  // against its row type and sent where they are, never copied. The bytes
  // may be a caller's buffer kept exported for us: they are let go before
  // the reply wherever the order allows (an early answer, the finished
  // work), so that the caller is the last to hold them; exchanges abandoned
  // by a failure still hold them until they end.
  asio::awaitable<void> handle(InsertBytesCommand& c);
  asio::awaitable<void> handle(RangeQueryCommand& c);
  // A plan reads nothing from the nodes; it names them (engine/plan.h).
  asio::awaitable<void> handle(PlanCommand& c);
  // Rows that cannot be inserted fail once, before the fan-out; `data` is
  // taken by value so that the bytes are let go when the work ends.
  asio::awaitable<Result<CountReply>> insert_rows(Connections conns, const std::string& table,
                                                  Result<InsertData> data);
  asio::awaitable<Result<RowsReply>> range_query(Connections conns, const RangeQueryCommand& c);
  // conns[i] was opened to the i-th live node (Cluster::connect_nodes).
  asio::awaitable<Result<PlanReply>> plan(Connections conns, const PlanCommand& c);
  // A cluster of size 0 has no nodes to ask: an empty result shaped like the
  // table when the session knows it.
  RowsReply empty_result(const std::string& table) const;
  // Runs a data command's work, which a cluster change interrupts; its
  // answers other than success come from its table (answers.h). `work`
  // yields the reply or the report of a broken exchange. Cut off by the
  // stop request or a withdrawal, it answers nothing: the main loop does.
  template <class C, class Work>
  asio::awaitable<void> run_data_command(C& c, Work work);

  // -- cut-off and ended answers (session.cc) ---------------------------------

  // The command in progress, cut off because its requester withdrew it. Its
  // node exchanges stopped at an unknown place in their streams: the
  // connections are closed, not drained, and the next data command connects
  // afresh. The answer goes to a withdrawn slot, which drops it.
  template <class C>
  void answer_withdrawn(C& c);
  // After the main loop: answer every command at once, without the network,
  // until the channel is closed and empty.
  asio::awaitable<void> drain();
  // Waits for a command, which it keeps in stashed_, or for the channel to be
  // closed and empty.
  asio::awaitable<void> receive();
  // The answer of a command once the session has ended, or cut off by its
  // end.
  void answer_ended(StopCommand&);
  void answer_ended(StatusCommand& c);
  template <class C>
  void answer_ended(C& c);

  Cluster cluster_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<Interrupts> interrupts_;
  SessionState state_ = SessionState::disconnected();
  std::optional<Command> stashed_;  // received, not yet handled
  std::optional<Command> current_;  // being handled, not yet answered
  bool channel_closed_ = false;     // every sender is gone and the channel is empty
};

}  // namespace krul::engine
