#include "engine/session.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <new>
#include <thread>

#include "engine/config.h"
#include "engine/gather.h"
#include "engine/runtime.h"
#include "types/debug_text.h"

namespace krul::engine {
namespace {

// Waits twice: first for the notice that the command was queued, then for the session's answer, so
// a refused command shows up apart from an unanswered one.
SessionState ask_status(const CommandSender& sender) {
  auto [reply, receiver] = make_reply_slot<SessionState>();
  std::promise<bool> sent;
  sender.send(StatusCommand{std::move(reply)}, [&](bool ok) { sent.set_value(ok); });
  EXPECT_TRUE(sent.get_future().get());
  std::optional<SessionState> state = receiver.wait();
  EXPECT_TRUE(state.has_value());
  return state.value_or(SessionState::failed("no reply"));
}

asio::io_context& runtime() {
  auto rt = shared_runtime();
  EXPECT_TRUE(rt.has_value());
  return **rt;
}

// Nothing listens on port 1: every try is refused until the connect timeout
// has passed.
TEST(SessionTest, UnreachableCoordinatorFailsTheSessionForGood) {
  SessionConfig config{"127.0.0.1:1"};
  config.connect_timeout = std::chrono::milliseconds(500);
  // The clock starts before the session does, and the status answer comes only when connecting is
  // over, so the elapsed time spans the whole retry phase: at least 500 ms and under 2.5 s.
  const auto started = std::chrono::steady_clock::now();
  CommandSender sender = start(config, runtime());
  SessionState state = ask_status(sender);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(state, SessionState::failed("Coordinator service unreachable - connection loss"))
      << state.failure;
  EXPECT_GE(elapsed, config.connect_timeout);
  EXPECT_LT(elapsed, config.connect_timeout + std::chrono::seconds(2));

  // Stop does not change a failed session; every later command gets the
  // drain-phase answer.
  std::promise<bool> stopped;
  sender.send(StopCommand{}, [&](bool ok) { stopped.set_value(ok); });
  EXPECT_TRUE(stopped.get_future().get());
  // Comparing with the saved state also checks that the failure text survives the stop.
  EXPECT_EQ(ask_status(sender), state);

  auto [reply, receiver] = make_reply_slot<RowsReply>();
  sender.send(RangeQueryCommand{std::move(reply), "t", {}}, nullptr);
  std::optional<RowsReply> rows = receiver.wait();
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->has_value());
  EXPECT_EQ(rows->error().display(), "Client error: Session ended (gracefully or not)");

  auto [count_reply, count_receiver] = make_reply_slot<CountReply>();
  // Null rows will do here, because the ended session is expected to refuse the insert without
  // needing its data. The three commands get different errors: a query has its own session-ended
  // text, an insert gets kSessionEnded and a node listing kConnectionClosed.
  sender.send(InsertRowsCommand{std::move(count_reply), "t", nullptr}, nullptr);
  std::optional<CountReply> count = count_receiver.wait();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->error(), RequestError(RequestErrorKind::kSessionEnded));

  auto [nodes_reply, nodes_receiver] = make_reply_slot<NodesReply>();
  sender.send(ListNodesCommand{std::move(nodes_reply)}, nullptr);
  std::optional<NodesReply> nodes = nodes_receiver.wait();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->error(), RequestError(RequestErrorKind::kConnectionClosed));
}

// Port 0 makes the connection string malformed: the session fails at once.
constexpr const char* kMalformed = "127.0.0.1:0";

TEST(SessionTest, ManySendersFromManyThreadsAreAllAnswered) {
  CommandSender sender = start(SessionConfig{kMalformed}, runtime());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the sender, and all copies feed the same session. Four
    // threads with 50 questions make the 200 answers expected after the join.
    threads.emplace_back([&, copy = sender] {
      for (int i = 0; i < 50; ++i) {
        if (ask_status(copy).kind == SessionState::Kind::kFailed) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 200);
}

// Withdrawals race the session's answers from many threads: every slot ends
// done, answered or withdrawn, and none is left pending.
TEST(SessionTest, WithdrawalsRacingAnswersLeaveEverySlotDone) {
  CommandSender sender = start(SessionConfig{kMalformed}, runtime());
  std::vector<std::thread> threads;
  std::atomic<int> pending{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, copy = sender] {
      for (int i = 0; i < 100; ++i) {
        const Deadline deadline =
            i % 3 == 0 ? Deadline(std::chrono::steady_clock::now() + std::chrono::microseconds(i))
                       : Deadline();
        ReplyReceiver<SessionState> r = copy.request<SessionState>(
            [](auto reply) { return StatusCommand{std::move(reply)}; }, deadline);
        if ((i + t) % 2 == 0) r.abandon();
        if (!r.wait_for(std::chrono::seconds(10))) ++pending;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pending.load(), 0);
  EXPECT_EQ(ask_status(sender).kind, SessionState::Kind::kFailed);
}

// A command the channel refused and one the session dropped unanswered are
// told apart, and the receiver wakes only once it knows which.
TEST(ReplySlotTest, RefusedCommandIsToldFromAnUnansweredOne) {
  for (const bool queued : {false, true}) {
    auto [reply, receiver] = make_reply_slot<int>();
    std::shared_ptr<detail::SlotBase> slot = reply.slot();
    // From here on the slot holds back its closing until delivered() is called. Without this,
    // dropping the reply would wake the receiver before it could tell refused from closed. The
    // shared pointer taken above keeps the slot reachable once the reply is gone.
    slot->await_delivery();
    bool woken = false;
    ASSERT_TRUE(receiver.set_waker([&] { woken = true; }));
    { auto dropped = std::move(reply); }
    EXPECT_FALSE(woken);
    EXPECT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kPending);
    // The channel's notice may come after the command is gone.
    slot->delivered(queued);
    EXPECT_TRUE(woken);
    EXPECT_EQ(receiver.poll(),
              queued ? ReplyReceiver<int>::Poll::kClosed : ReplyReceiver<int>::Poll::kRefused);
  }
}

TEST(SessionTest, StopIsDoneOnceQueuedAndTheSessionEnds) {
  CommandSender sender = start(SessionConfig{"127.0.0.1:1"}, runtime());
  ReplyReceiver<std::monostate> stop = sender.stop();
  // This wait ends when the stop is queued, not when the session has ended; the status question
  // behind it in the queue sees the final state.
  EXPECT_EQ(stop.wait(), std::monostate{});
  const SessionState state = ask_status(sender);
  // Both ends are accepted, since the stop competes with the refused connects to port 1.
  EXPECT_TRUE(state.kind == SessionState::Kind::kStopped ||
              state.kind == SessionState::Kind::kFailed)
      << debug_string(state);
}

// The timer's error comes back as a value through as_tuple, so a cancelled wait does not throw:
// the operation still counts itself and returns its number. Both references must outlive the
// coroutine.
asio::awaitable<Result<int>> wait_for_release(asio::steady_timer& release, int& finished,
                                              std::size_t i) {
  co_await release.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  ++finished;
  co_return static_cast<int>(i);
}

// `count` operations that wait for `release` (operation i returns i + first),
// gathered on `io` and bound to `cancel`; `out` gets the gather's result.
struct CancellableGather {
  // The operations and the completion handler keep `this`, so the object must stay where it was
  // built until they are done.
  CancellableGather(std::size_t count, std::size_t first) {
    auto op = [this, first](std::size_t i) {
      return wait_for_release(release, finished_ops, i + first);
    };
    asio::co_spawn(io, gather<int>(count, op),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [this](std::exception_ptr e, Result<std::vector<int>> r) {
                         EXPECT_FALSE(e);
                         out.emplace(std::move(r));
                       }));
  }

  // Declared before the timer, which is built on it.
  asio::io_context io;
  asio::cancellation_signal cancel;
  // With the latest possible expiry the timer never fires by itself; a cancellation is what ends a
  // wait on it.
  asio::steady_timer release{io, asio::steady_timer::time_point::max()};
  int finished_ops = 0;
  // Empty means the gather has not answered yet; the Result inside then tells success from
  // failure.
  std::optional<Result<std::vector<int>>> out;
};

// A gather cancelled while its operations run (a data command losing its race
// to a cluster change) fails instead of reporting results it never got.
TEST(GatherTest, CancelledGatherFailsAndDropsLateResults) {
  CancellableGather g(2, 0);
  // Runs the operations up to their timer waits and returns without blocking. The pending waits
  // count as work, so the io_context does not stop and the later polls need no restart.
  g.io.poll();
  EXPECT_FALSE(g.out.has_value());
  g.cancel.emit(asio::cancellation_type::all);
  g.io.poll();
  ASSERT_TRUE(g.out.has_value());
  ASSERT_FALSE(g.out->has_value());
  EXPECT_EQ(g.out->error().display(), std::error_code(asio::error::operation_aborted).message());

  // The abandoned operations still run to their end, unobserved.
  g.release.cancel();
  // The operations write to members of `g`, so it has to live until this poll has let both finish.
  g.io.poll();
  EXPECT_EQ(g.finished_ops, 2);
}

// One operation runs in the gather itself: a cancellation reaches it, and
// the gather reports what it returns.
TEST(GatherTest, CancellationReachesASingleOperation) {
  CancellableGather g(1, 7);
  g.io.poll();
  EXPECT_FALSE(g.out.has_value());
  g.cancel.emit(asio::cancellation_type::terminal);
  g.io.poll();
  // The release timer was never cancelled by the test, so a count of 1 shows that the signal
  // itself ended the wait. The operation then returned 0 + 7, which the gather reports as a
  // success.
  EXPECT_EQ(g.finished_ops, 1);
  ASSERT_TRUE(g.out.has_value());
  ASSERT_TRUE(g.out->has_value()) << g.out->error().display();
  EXPECT_EQ(**g.out, std::vector<int>{7});
}

asio::awaitable<Result<int>> throws_bad_alloc() {
  // Suspends once, so the exception is thrown on a later turn of the io_context.
  co_await asio::post(asio::use_awaitable);
  throw std::bad_alloc();
}

// An operation that throws fails the gather with its text instead of leaving
// it waiting forever.
TEST(GatherTest, ThrowingOperationFailsTheGather) {
  asio::io_context io;
  asio::steady_timer never(io, asio::steady_timer::time_point::max());
  int finished_ops = 0;
  auto op = [&](std::size_t i) {
    return i == 1 ? throws_bad_alloc() : wait_for_release(never, finished_ops, i);
  };
  std::optional<Result<std::vector<int>>> out;
  asio::co_spawn(io, gather<int>(2, op), [&](std::exception_ptr e, Result<std::vector<int>> r) {
    EXPECT_FALSE(e);
    out.emplace(std::move(r));
  });
  // The other operation never ends: run until the gather is answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!out && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().display(), "Cannot allocate memory");
}

// An abandoned slot is done at once without waking its receiver, drops the
// answer that comes later, and stays as it is when abandoned again; a slot
// already answered is not changed by abandon().
TEST(ReplySlotTest, AbandonWithdrawsOnlyAnUnansweredSlot) {
  auto [reply, receiver] = make_reply_slot<int>();
  int woken = 0;
  int told = 0;
  ASSERT_TRUE(receiver.set_waker([&] { ++woken; }));
  ASSERT_TRUE(reply.slot()->watch([&](std::shared_ptr<detail::SlotBase>) { ++told; }, nullptr));
  EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(1)));
  receiver.abandon();
  receiver.abandon();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(receiver.wait_for(std::chrono::milliseconds(0)));
  reply.send(5);
  EXPECT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kAbandoned);

  auto [answered, answered_receiver] = make_reply_slot<int>();
  answered.send(6);
  answered_receiver.abandon();
  EXPECT_EQ(answered_receiver.poll(), ReplyReceiver<int>::Poll::kReady);
  EXPECT_EQ(answered_receiver.take(), 6);
}

// A timed-out slot wakes its receiver; abandon() after it changes nothing.
TEST(ReplySlotTest, TimedOutSlotWakesItsReceiver) {
  auto [reply, receiver] = make_reply_slot<int>();
  int woken = 0;
  ASSERT_TRUE(receiver.set_waker([&] { ++woken; }));
  EXPECT_TRUE(reply.slot()->withdraw(detail::SlotBase::Withdrawal::kTimedOut));
  EXPECT_EQ(woken, 1);
  receiver.abandon();
  EXPECT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kTimedOut);
}

// A receiver asleep in each kind of wait is woken by each way a slot ends,
// from another thread; many hand-offs in a row catch a lost wake-up (the
// bounded wait would then sleep out its 30 s, and the test fails rather than
// hangs: the bounded wait comes first for every ending).
TEST(ReplySlotTest, SleepingReceiversWakeWhicheverWayTheSlotEnds) {
  using Poll = ReplyReceiver<int>::Poll;
  enum class End { kValue, kDroppedSender, kTimedOut, kRefused };
  enum class Wait { kWaitFor, kWaitDone, kWait };
  for (End end : {End::kValue, End::kDroppedSender, End::kTimedOut, End::kRefused}) {
    for (Wait how : {Wait::kWaitFor, Wait::kWaitDone, Wait::kWait}) {
      for (int round = 0; round < 300; ++round) {
        auto [reply, receiver] = make_reply_slot<int>();
        if (end == End::kRefused) reply.slot()->await_delivery();
        std::thread ender([&reply, end, round] {
          if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          switch (end) {
            case End::kValue:
              reply.send(round);
              break;
            case End::kDroppedSender: {
              auto spent = std::move(reply);
            } break;
            case End::kTimedOut:
              (void)reply.slot()->withdraw(detail::SlotBase::Withdrawal::kTimedOut);
              break;
            case End::kRefused:
              reply.slot()->delivered(false);
              break;
          }
        });
        std::optional<int> got;
        bool woke = true;
        const auto began = std::chrono::steady_clock::now();
        switch (how) {
          case Wait::kWaitFor:
            woke = receiver.wait_for(std::chrono::seconds(30));
            break;
          case Wait::kWaitDone:
            receiver.wait_done();
            break;
          case Wait::kWait:
            got = receiver.wait();
            break;
        }
        ender.join();
        ASSERT_TRUE(woke);
        ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        const Poll expected = end == End::kValue           ? Poll::kReady
                              : end == End::kDroppedSender ? Poll::kClosed
                              : end == End::kTimedOut      ? Poll::kTimedOut
                                                           : Poll::kRefused;
        if (how == Wait::kWait) {
          EXPECT_EQ(got, end == End::kValue ? std::optional<int>(round) : std::nullopt);
        } else {
          ASSERT_EQ(receiver.poll(), expected);
          if (end == End::kValue) {
            EXPECT_EQ(receiver.take(), round);
          }
        }
      }
    }
  }
}

// A bounded wait on a slot nobody answers runs out at its limit, as often as
// it is asked, and the slot is still pending afterwards.
TEST(ReplySlotTest, BoundedWaitRunsOutOnAPendingSlot) {
  auto [reply, receiver] = make_reply_slot<int>();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kPending);
  reply.send(1);
  EXPECT_TRUE(receiver.wait_for(std::chrono::milliseconds(0)));
}

TEST(ReplySlotTest, DroppedSenderClosesAndWakes) {
  auto [reply, receiver] = make_reply_slot<int>();
  bool woken = false;
  ASSERT_TRUE(receiver.set_waker([&] { woken = true; }));
  { auto spent = std::move(reply); }
  EXPECT_TRUE(woken);
  EXPECT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kClosed);
  // Waiting on a closed slot returns empty at once instead of blocking.
  EXPECT_EQ(receiver.wait(), std::nullopt);
}

TEST(ReplySlotTest, ValueBeforeWakerIsReportedReady) {
  auto [reply, receiver] = make_reply_slot<int>();
  reply.send(7);
  // False means the waker was not kept because the reply is already there. The caller has to poll
  // now, as no wake-up will follow.
  EXPECT_FALSE(receiver.set_waker([] {}));
  ASSERT_EQ(receiver.poll(), ReplyReceiver<int>::Poll::kReady);
  EXPECT_EQ(receiver.take(), 7);
}

// The texts users see for the session's own outcomes, and the node's answer
// passed through unchanged.
TEST(RequestErrorTest, DisplayTexts) {
  struct Case {
    RequestError error;
    std::string_view text;
  };
  const Case cases[] = {
      {RequestErrorKind::kConnectionClosed, "Connection closed"},
      {RequestErrorKind::kCurrentlyUnavailable, "Currently unavailable"},
      {RequestErrorKind::kNodeConnectionFailed, "External error: KRUL server connection failed"},
      {RequestErrorKind::kClusterChanged, "External error: No KRUL database present"},
      {RequestErrorKind::kQuerySessionEnded, "Client error: Session ended (gracefully or not)"},
      {RequestError::server(proto::ServerError::from_status(2103, "t1")),
       "External error: Unknown KRUL table: t1"},
      {RequestError::row_types_differ("x"),
       "Internal error: Internal error during query procesing: nodes answered with different "
       "row types: x"},
      {RequestError::unknown_table("Tab"), "Unknown table: Tab"},
      {RequestError::invalid_rows("unexpected size"), "unexpected size"},
      {RequestErrorKind::kTimedOut, "Request timed out"},
      {RequestErrorKind::kCancelled, "Request cancelled"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ConfigTest, DebugString) {
  SessionConfig config{"a"};
  EXPECT_EQ(debug_string(config),
            "SessionConfig { zk_conn_str: \"a\", proto_version: V1_1, resp_timeout: 120s, "
            "liveness_check: EveryShardCovered }");
  config.resp_timeout = std::chrono::milliseconds(1500);
  config.connect_timeout = std::chrono::milliseconds(250);
  EXPECT_EQ(debug_string(config),
            "SessionConfig { zk_conn_str: \"a\", proto_version: V1_1, resp_timeout: 1.5s, "
            "liveness_check: EveryShardCovered, connect_timeout: 0.25s }");
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"q\"b\\s", R"("q\"b\\s")"},
      {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\\u{2028}\""},
  };
  for (const Case& c : cases) {
    std::string quoted;
    append_quoted(quoted, c.in);
    EXPECT_EQ(quoted, c.out);
  }
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(debug_string(SessionState::failed("x \"y\"")), R"(Failed("x \"y\""))");
}

}  // namespace
}  // namespace krul::engine
