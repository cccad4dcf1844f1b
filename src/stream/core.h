// stream/core.h
//
// What a Stream's readers and its consumer share: the batches handed over
// and not yet pulled, the byte budget, the outcome, and each reader's
// cancellation signal and connection. The queue, the budget and the outcome
// sit under one mutex, taken briefly from both sides and never while
// waiting. The readers' own parts (signals, connections, budget waits) are
// touched on the runtime thread only; other threads post there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/node_connection.h"
#include "stream/stream.h"

namespace krul::stream::detail {

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, RowType rtype, std::vector<Partition> partitions,
       Limits limits);

  // -- the readers' side (runtime thread) ------------------------------------
  [[nodiscard]] const Partition& partition(std::size_t i) const { return partitions_[i]; }
  [[nodiscard]] std::size_t readers() const { return partitions_.size(); }
  [[nodiscard]] const RowType& rtype() const { return rtype_; }
  [[nodiscard]] const Limits& limits() const { return limits_; }
  [[nodiscard]] asio::cancellation_slot slot(std::size_t i) { return slots_[i].signal.slot(); }
  void set_connection(std::size_t i, std::shared_ptr<engine::NodeConnection> conn);

  // Reserves room for at most `want` bytes (whole rows) and returns what it
  // got, a multiple of the row size; 0 when the budget is spent. With
  // nothing reserved or buffered at all, one row is granted whatever its size.
  [[nodiscard]] std::size_t try_reserve(std::size_t want);
  // Gives back reserved bytes that were not filled.
  void release(std::size_t bytes);
  // Completes once some budget has been given back, or the stream ended.
  asio::awaitable<void> wait_for_budget(std::size_t reader);
  // Hands a batch to the consumer; its bytes stay reserved until pulled.
  void deliver(SharedRows batch, std::size_t bytes);
  // Reader i's end, after its last delivery or fail(): its connection goes,
  // and nothing signals it again (its coroutine is over).
  void finish_reader(std::size_t i);
  // Starts reader i's clock of the caller's time limit, if there is one.
  void start_limit(std::size_t i);
  [[nodiscard]] bool ended() const;

  // -- either side -------------------------------------------------------------
  void fail(engine::RequestError error);
  void close();

  // -- the consumer's side -------------------------------------------------------
  [[nodiscard]] std::optional<Item> try_pull();
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout);
  [[nodiscard]] bool set_waker(std::function<void()> waker);
  bool clear_waker();
  [[nodiscard]] std::size_t buffered() const;
  [[nodiscard]] std::size_t peak_buffered() const;
  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

 private:
  struct Slot {
    asio::cancellation_signal signal;
    std::shared_ptr<engine::NodeConnection> conn;
    asio::steady_timer* budget_wait = nullptr;  // while the reader waits for budget
    bool finished = false;
    // The caller's time limit: the reader's own instant, moved on by its
    // budget waits, and the timer set to it.
    std::chrono::steady_clock::time_point due;
    std::optional<asio::steady_timer> limit;
  };

  // REQUIRES: mutex_ held.
  [[nodiscard]] bool ready_locked() const;
  [[nodiscard]] bool budget_free_locked() const;
  // Wakes the consumer; REQUIRES: `lock` held, releases it.
  void notify(std::unique_lock<std::mutex>& lock);
  // Posts the wake-up of readers waiting for budget.
  void wake_waiters();
  // Cuts every reader off: connections closed, waits cancelled.
  void cut();
  // Sets reader i's limit timer to its instant.
  void arm_limit(std::size_t i);
  // Reader i's limit timer went off: the stream ends unless the reader is
  // over, held back (its wait's end sets the timer again), or its instant
  // has moved on.
  void limit_reached(std::size_t i);
  // Ends the stream: reader i ran out of time.
  void time_out(std::size_t i);

  asio::any_io_executor executor_;
  RowType rtype_;
  std::vector<Partition> partitions_;
  Limits limits_;
  std::vector<Slot> slots_;  // one per reader, never resized

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> waker_;
  std::deque<SharedRows> queue_;
  std::size_t used_ = 0;  // budget taken: queued bytes plus readers' reservations
  std::size_t peak_ = 0;
  std::size_t waiting_ = 0;  // readers waiting for budget
  std::size_t live_;         // readers not yet finished
  std::optional<engine::RequestError> error_;
  bool closed_ = false;
  bool cut_ = false;
};

// One reader: the exchange with partition `i`'s node, its reply read into
// batches. Always ends with finish_reader().
asio::awaitable<void> read_node(std::shared_ptr<Core> core, std::size_t i);

}  // namespace krul::stream::detail
