// engine/fan_out.h
//
// The data commands over every node connection at once, as free functions:
// each sends its request on every connection, waits for every node's answer
// and combines them. A broken exchange (a node that closed, an idle timeout,
// a reply that does not decode) fails the whole command with its report, and
// the caller drops the connections: their position in the stream is unknown.
//
// Each takes its connections by value, and each node's exchange holds its
// own connection and arguments: a fan-out that is cut off (a cluster change, a
// stop, a withdrawn command) abandons exchanges that may run on until the
// caller closes their connections. Used on the session's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command.h"
#include "engine/node_connection.h"
#include "proto/hrect.h"
#include "types/report.h"

namespace krul::engine {

using Connections = std::vector<std::shared_ptr<NodeConnection>>;

// Closes every connection (their pending reads and writes end at once).
void close_all(const Connections& connections);

// The nodes' counts added up; the first node (in connection order) that
// answers a negative count decides the failure.
[[nodiscard]] asio::awaitable<Result<CountReply>> fan_out_delete(Connections connections,
                                                                 std::string table,
                                                                 std::vector<proto::Hrect> hrects);
[[nodiscard]] asio::awaitable<Result<CountReply>> fan_out_insert(Connections connections,
                                                                 std::string table,
                                                                 InsertData data);

// The nodes' rows in connection order, their parts moved over without a
// copy; the first node's server error wins, and rows of different row types
// fail with kRowTypesDiffer. The table and the rectangles are read while the
// fan-out runs (every node's exchange copies what it keeps).
// REQUIRES: !connections.empty(); `table` and `hrects` outlive the fan-out.
[[nodiscard]] asio::awaitable<Result<RowsReply>> fan_out_range_query(
    Connections connections, std::string_view table, std::span<const proto::Hrect> hrects);

}  // namespace krul::engine
