// support/run.h
//
// Drives a coroutine to completion from a test body: run(io, task) spawns
// the task on `io`, runs the context until the task has finished, and
// returns its value, so that a test reads top to bottom with ASSERT_*. A
// task that does not finish within the bound (10 seconds unless given)
// throws std::runtime_error, which fails the test instead of hanging it.
// Other work on `io` (a client's connection, say) stays suspended between
// calls.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace krul::testing {

inline constexpr std::chrono::milliseconds kRunBound{10'000};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds bound = kRunBound) {
  std::optional<T> result;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    finished = true;
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(deadline) == 0 && io.stopped() && !finished) break;
  }
  if (error) std::rethrow_exception(error);
  if (!finished) {
    throw std::runtime_error("the task did not finish within " + std::to_string(bound.count()) +
                             " ms");
  }
  return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> task,
                std::chrono::milliseconds bound = kRunBound) {
  run(
      io,
      [](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
      }(std::move(task)),
      bound);
}

// Runs whatever `io` still has to do (connections winding down after a
// close), at most `bound`.
inline void drain(asio::io_context& io, std::chrono::milliseconds bound = kRunBound) {
  if (io.stopped()) io.restart();
  io.run_for(bound);
}

// Completes after `duration`; a building block for races in tests.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace krul::testing
