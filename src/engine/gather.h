// engine/gather.h
//
// Runs operations 0 to n-1 on the current executor, at most `limit` at once,
// and collects their results in index order. `make(i)` returns operation i
// (an asio::awaitable<Result<T>>) and is called only when it starts, always
// while the gather still waits; an operation that may be abandoned must hold
// what it uses by value.
//
// The first failure in time wins: the gather completes with it at once, no
// further operation starts, and those in flight are abandoned (they run to
// their end unobserved). An operation that throws, or whose start throws,
// fails with the exception's report, so the gather is always answered. A
// cancelled gather completes with operation_aborted and abandons them too.
// A single operation runs in the gather's own coroutine, with nothing to
// wait beside it: a cancellation reaches that operation instead, and the
// gather completes with whatever it returns.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async.h"
#include "types/report.h"

namespace krul::engine {

// The report of a thrown exception: std::bad_alloc as ENOMEM, a system error
// as its code, any other std::exception as its text.
[[nodiscard]] Report exception_report(std::exception_ptr e);

inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

template <class T, class Make>
[[nodiscard]] asio::awaitable<Result<std::vector<T>>> gather(std::size_t n, Make make,
                                                             std::size_t limit = kUnlimited) {
  if (n == 0) co_return std::vector<T>{};
  if (n == 1) {
    std::optional<Result<T>> only;
    try {
      only.emplace(co_await make(0));
    } catch (...) {
      only.emplace(std::unexpected(exception_report(std::current_exception())));
    }
    if (!*only) co_return std::unexpected(std::move(only->error()));
    std::vector<T> out;
    out.push_back(std::move(**only));
    co_return out;
  }
  struct State {
    State(const asio::any_io_executor& ex, std::size_t count, Make m)
        : make(std::move(m)), results(count), done(ex) {}
    void finish(std::optional<Report> why) {
      if (finished) return;
      failure = std::move(why);
      finished = true;
      done.notify();
    }
    Make make;
    std::vector<std::optional<T>> results;
    std::size_t next = 0;
    std::size_t completed = 0;
    std::optional<Report> failure;
    bool finished = false;
    Event done;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, n, std::move(make));
  // Each worker runs operations one after another until none is left.
  auto worker = [](std::shared_ptr<State> s) -> asio::awaitable<void> {
    while (!s->finished && s->next < s->results.size()) {
      const std::size_t i = s->next++;
      std::optional<Result<T>> r;
      try {
        r.emplace(co_await s->make(i));
      } catch (...) {
        r.emplace(std::unexpected(exception_report(std::current_exception())));
      }
      if (s->finished) co_return;
      if (!*r) {
        s->finish(std::move(r->error()));
        co_return;
      }
      s->results[i].emplace(std::move(**r));
      if (++s->completed == s->results.size()) s->finish(std::nullopt);
    }
  };
  for (std::size_t w = 0; w < std::min(n, limit) && !state->finished; ++w) {
    asio::co_spawn(executor, worker(state), [state](std::exception_ptr e) {
      if (e) state->finish(exception_report(e));
    });
  }
  // A worker may run to its end inline, before this waits.
  if (!state->finished) co_await state->done.wait();
  if (!state->finished) {
    // The wait was cancelled: the operations are abandoned, their results
    // dropped as they arrive.
    state->finish(Report::from_error_code(asio::error::operation_aborted));
    co_return std::unexpected(Report::from_error_code(asio::error::operation_aborted));
  }
  if (state->failure) co_return std::unexpected(std::move(*state->failure));
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace krul::engine
