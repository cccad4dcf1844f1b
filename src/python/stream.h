// python/stream.h
//
// Streamed range queries in Python: Partition (one node's share of a
// query, picklable), RowsStream (an iterator of Rows batches with the Arrow
// C stream interface), the async iterator of range_query_batches, and the
// register through which a handle's stop() ends its open streams. The
// streams themselves run in the core (stream/); this layer only converts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "engine/session.h"
#include "python/py.h"
#include "stream/stream.h"

namespace krul::py {

[[nodiscard]] PyTypeObject* partition_type();
[[nodiscard]] PyTypeObject* rows_stream_type();
[[nodiscard]] PyTypeObject* async_rows_stream_type();

// The streams a handle opened: stop() ends every one still open, and any
// opened after it, with the answer a range query gets after stop().
class StreamRegister {
 public:
  void add(const std::shared_ptr<stream::Stream>& s);
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<stream::Stream>> streams_;
};

// The partition a Partition object holds, or null (no exception) for
// another object.
[[nodiscard]] const stream::Partition* partition_of(PyObject* o);

// A list of new Partitions for the plan's nodes, or null.
[[nodiscard]] PyObject* partitions_of(const engine::Plan& plan, const std::string& table,
                                      const std::vector<proto::Hrect>& hrects);

// Converts the keyword arguments batch_bytes and buffer_bytes (null: the
// default): TypeError unless an integer, ValueError unless positive.
[[nodiscard]] bool to_limits(PyObject* batch_bytes, PyObject* buffer_bytes, stream::Limits& out);

// A new RowsStream over the plan's nodes, registered with `streams`, keeping
// `owner` (the handle) alive; null with an exception set.
[[nodiscard]] PyObject* open_plan_stream(PyObject* owner, const engine::Plan& plan,
                                         const std::string& table, std::vector<proto::Hrect> hrects,
                                         stream::Limits limits,
                                         const std::shared_ptr<StreamRegister>& streams);

// A new async iterator that plans through `sender` at its first step; the
// time limit, if any, counts from there.
[[nodiscard]] PyObject* new_async_rows_stream(PyObject* owner, const engine::CommandSender& sender,
                                              std::shared_ptr<StreamRegister> streams,
                                              std::string table, std::vector<proto::Hrect> hrects,
                                              stream::Limits limits,
                                              std::optional<std::chrono::nanoseconds> timeout);

// read_partition(partition, *, batch_bytes=..., buffer_bytes=..., timeout=None).
PyObject* read_partition(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

}  // namespace krul::py
