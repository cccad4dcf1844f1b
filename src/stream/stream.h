// stream/stream.h
//
// A range query's answer read as a stream of batches, under a byte budget.
// One reader per partition runs on the shared runtime, outside any session:
// it opens its own connection to the node, sends the one range query and
// reads the reply into batches of at most Limits::batch_bytes of whole rows
// (at least one row), which the consumer pulls in arrival order. Batches of
// one node keep that node's order; different nodes interleave.
//
// The budget: every byte of row data that a reader reads and the consumer
// has not yet pulled counts against Limits::buffer_bytes, across all
// readers. A reader reserves room for whole rows before it reads them; when
// the budget is spent it hands over the rows it has and stops reading its
// socket until the consumer pulls, so TCP flow control holds the node back.
// Beyond the budget the driver holds the batch the consumer is converting
// and each connection's read buffer (64 KiB). A row larger than the whole
// budget is still read, alone.
//
// Errors end the stream where they are learned: the next pull gives the
// RequestError a range query would have answered (buffered batches are
// dropped; batches already pulled stay valid), and the other readers are
// cut off (their connections closed, not drained). close() and the
// destructor cut the readers off the same way, and so does the caller's
// time limit (Limits::deadline) when it runs out.
//
// Threading: the consumer's members (try_pull, wait_ready, the waker) are
// for one consumer at a time; fail() and close() may be called from any
// thread, as may the destructor.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/request_error.h"
#include "stream/partition.h"
#include "types/rows.h"

namespace krul::stream {

struct Limits {
  std::size_t batch_bytes = std::size_t{16} << 20;
  std::size_t buffer_bytes = std::size_t{64} << 20;
  // The caller's time limit, if any: each reader's exchange must be over by
  // this instant, moved on by the time the reader was held back by the
  // budget (the consumer's pauses are not the node's). When a reader's time
  // runs out the stream ends with RequestErrorKind::kTimedOut.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What a pull gives: a batch, the end of the stream, or why it ended early.
struct End {};
using Item = std::variant<SharedRows, End, engine::RequestError>;

namespace detail {
class Core;
}

class Stream {
 public:
  // Starts one reader per partition on `io`. Every partition's batches are
  // of `rtype` (batch_row_type of their columns). REQUIRES: the limits are
  // positive.
  [[nodiscard]] static std::shared_ptr<Stream> open(asio::io_context& io, RowType rtype,
                                                    std::vector<Partition> partitions,
                                                    Limits limits);
  // An already ended stream of `rtype`: a plan without nodes.
  [[nodiscard]] static std::shared_ptr<Stream> empty(RowType rtype);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] const RowType& row_type() const;

  // The next item when there is one; nothing while the readers have none.
  // After the end, close() or an error, every pull gives the same answer.
  [[nodiscard]] std::optional<Item> try_pull();
  // Waits up to `timeout` for try_pull to have an item; true when it has.
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout);
  // Registers `waker`, called once (from any thread) when try_pull has an
  // item; false, registering nothing, when it has one now.
  [[nodiscard]] bool set_waker(std::function<void()> waker);
  // Drops a registered waker; true when one was dropped before it ran.
  bool clear_waker();

  // Ends the stream with `error` unless it has ended already (an earlier
  // error or close() wins); the readers are cut off.
  void fail(engine::RequestError error);
  // Ends the stream: pulls give End from now on; the readers are cut off.
  void close();

  // Row bytes read and not yet pulled, now and at most so far.
  [[nodiscard]] std::size_t buffered() const;
  [[nodiscard]] std::size_t peak_buffered() const;

 private:
  explicit Stream(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace krul::stream
