// engine/gather.h
//
// Runs several fallible awaitables at once on the current executor and
// collects their results in index order. The first failure in time wins: the
// gather completes with it at once and the other operations are abandoned
// (they run to their end unobserved; their state is kept alive by them).
// An operation that throws fails with the exception's text.
// A cancelled gather completes with operation_aborted and abandons them too.
// A single operation runs in the gather's own coroutine, with nothing to
// wait beside it: a cancellation reaches that operation instead, and the
// gather completes with whatever it returns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/report.h"

namespace krul::engine {

// Awaits `op`; an exception it throws becomes its error, so that no
// operation ends unobserved.
template <class T>
[[nodiscard]] asio::awaitable<Result<T>> guarded(asio::awaitable<Result<T>> op) {
  std::string what;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  co_return std::unexpected(error_message("operation failed: " + what));
}

// `make(i)` returns an asio::awaitable<Result<T>> for i in [0, n).
template <class T, class Make>
[[nodiscard]] asio::awaitable<Result<std::vector<T>>> gather(std::size_t n, Make make) {
  if (n == 0) co_return std::vector<T>{};
  if (n == 1) {
    Result<T> only = co_await guarded(make(0));
    if (!only) co_return std::unexpected(std::move(only.error()));
    std::vector<T> out;
    out.push_back(std::move(*only));
    co_return out;
  }
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t count)
        : results(count), remaining(count), done(std::move(ex)) {
      done.expires_at(asio::steady_timer::time_point::max());
    }
    std::vector<std::optional<T>> results;
    std::size_t remaining;
    std::optional<Report> failure;
    bool finished = false;
    asio::steady_timer done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(
        executor,
        [state, i, op = make(i)]() mutable -> asio::awaitable<void> {
          Result<T> r = co_await guarded(std::move(op));
          if (state->finished) co_return;
          if (!r) {
            state->failure = std::move(r.error());
            state->finished = true;
            state->done.cancel();
            co_return;
          }
          state->results[i] = std::move(*r);
          if (--state->remaining == 0) {
            state->finished = true;
            state->done.cancel();
          }
        },
        asio::detached);
  }
  // co_spawn may run an operation inline, to its end, before we get here.
  if (!state->finished) {
    co_await state->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (!state->finished) {
    // The wait was cancelled: the operations are abandoned, their results
    // dropped as they arrive.
    state->finished = true;
    co_return std::unexpected(Report::from_error_code(asio::error::operation_aborted));
  }
  if (state->failure) co_return std::unexpected(std::move(*state->failure));
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace krul::engine
