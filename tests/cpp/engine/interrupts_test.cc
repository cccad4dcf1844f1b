// The session's one cancellation signal on a private io_context: which
// causes cut the work off and when, and the deadline watch of reply slots.
#include "engine/interrupts.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace krul::engine {
namespace {

using namespace std::chrono_literals;

// Work bound to the interrupts' signal that waits on `event` until it is
// cut off or notified.
struct BoundWork {
  explicit BoundWork(asio::io_context& io)
      : interrupts(std::make_shared<Interrupts>(io.get_executor())), event(io.get_executor()) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await event.wait();
          const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
          cut_off = cancelled(state);
          ended = true;
        },
        asio::bind_cancellation_slot(interrupts->slot(), [](std::exception_ptr) {}));
  }
  std::shared_ptr<Interrupts> interrupts;
  Event event;
  bool ended = false;
  bool cut_off = false;
};

// A cause cuts the work off only while it is armed; the stop is remembered
// either way.
TEST(InterruptsTest, OnlyAnArmedCauseCutsTheWorkOff) {
  struct Case {
    const char* name;
    bool armed;
    Interrupts::Cause cause;
  };
  const Case cases[] = {
      {"cluster change armed", true, Interrupts::kClusterChange},
      {"cluster change not armed", false, Interrupts::kClusterChange},
      {"stop armed", true, Interrupts::kStop},
      {"stop not armed", false, Interrupts::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    BoundWork work(io);
    io.poll();
    {
      std::optional<Interrupts::Armed> armed;
      if (c.armed) armed.emplace(*work.interrupts, c.cause);
      if (c.cause == Interrupts::kStop) {
        work.interrupts->trigger_stop();
      } else {
        work.interrupts->trigger_cluster_change();
      }
      io.poll();
    }
    EXPECT_EQ(work.ended, c.armed);
    EXPECT_EQ(work.cut_off, c.armed);
    EXPECT_EQ(work.interrupts->fired(c.cause), c.armed);
    EXPECT_EQ(work.interrupts->stop_requested(), c.cause == Interrupts::kStop);
    work.event.notify();
    io.poll();
    EXPECT_TRUE(work.ended);
  }
}

// Wake-ups from other threads made before the session runs one are one
// wake-up: one handler on the session's executor, which wakes the idle wait;
// a wake-up after it has run posts again.
TEST(InterruptsTest, WakeUpsFromOtherThreadsCoalesceUntilOneRuns) {
  asio::io_context io;
  auto interrupts = std::make_shared<Interrupts>(io.get_executor());
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await interrupts->idle();
          ++woken;
        }
      },
      asio::detached);
  EXPECT_EQ(io.poll(), 1u);  // the loop is waiting
  std::thread callers([&] {
    for (int i = 0; i < 5; ++i) interrupts->wake_soon();
  });
  callers.join();
  // The posted wake-up, then the idle wait's completion.
  EXPECT_EQ(io.poll(), 2u);
  EXPECT_EQ(woken, 1);
  interrupts->wake_soon();
  EXPECT_EQ(io.poll(), 2u);
  EXPECT_EQ(woken, 2);
  io.stop();
}

// A withdrawal cuts off the command whose window is open, not another one,
// and not once the window has ended.
TEST(InterruptsTest, WithdrawalCutsOffOnlyTheCommandInProgress) {
  struct Case {
    const char* name;
    bool same_slot;
    bool window_open;
    bool cut_off;
  };
  const Case cases[] = {
      {"its command", true, true, true},
      {"another command", false, true, false},
      {"answered already", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    BoundWork work(io);
    io.poll();
    auto [running, running_receiver] = make_reply_slot<int>();
    auto [other, other_receiver] = make_reply_slot<int>();
    Interrupts::Withdrawable window(*work.interrupts, running.slot().get());
    if (!c.window_open) window.end();
    work.interrupts->trigger_withdrawn(c.same_slot ? running.slot() : other.slot());
    io.poll();
    EXPECT_EQ(work.cut_off, c.cut_off);
    EXPECT_EQ(work.interrupts->fired(Interrupts::kWithdrawn), c.cut_off);
    work.event.notify();
    io.poll();
  }
}

// A watched slot tells the interrupts of its withdrawal; its deadline
// withdraws it as timed out, and an answer in time cancels the deadline's
// timer at once, leaving nothing to wait for.
TEST(InterruptsTest, DeadlineWithdrawsTheSlotUnlessAnsweredFirst) {
  asio::io_context io;
  BoundWork work(io);
  io.poll();

  auto [late, late_receiver] = make_reply_slot<int>(std::chrono::steady_clock::now() + 20ms);
  Interrupts::Withdrawable window(*work.interrupts, late.slot().get());
  work.interrupts->watch(late.slot());
  io.run_one_for(2s);  // the timer is made
  io.run_one_for(2s);  // and fires
  io.poll();
  EXPECT_EQ(late_receiver.poll(), ReplyReceiver<int>::Poll::kTimedOut);
  EXPECT_TRUE(work.cut_off);
  window.end();

  auto [quick, quick_receiver] = make_reply_slot<int>(std::chrono::steady_clock::now() + 60s);
  work.interrupts->watch(quick.slot());
  io.poll();
  quick.send(3);
  const auto before = std::chrono::steady_clock::now();
  io.run();  // ends once the cancelled timer has completed
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(quick_receiver.poll(), ReplyReceiver<int>::Poll::kReady);
}

}  // namespace
}  // namespace krul::engine
