#include "engine/fan_out.h"

#include <new>
#include <optional>
#include <utility>

#include "engine/gather.h"
#include "proto/range_query.h"

namespace krul::engine {
namespace {

// Adds counts while both are counts; the first failure wins.
CountReply combine_counts(std::vector<CountReply> outcomes) {
  std::uint64_t total = 0;
  for (const CountReply& o : outcomes) {
    if (!o) return o;
    total += *o;
  }
  return total;
}

// A node's rows stay unshared until they are combined, so that combining
// moves their parts instead of copying them.
using NodeRows = std::expected<Rows, proto::ServerError>;

NodeRows node_rows(proto::RangeQueryReply reply) {
  if (auto* error = std::get_if<proto::ServerError>(&reply)) {
    return NodeRows(std::unexpected(std::move(*error)));
  }
  return NodeRows(std::get<Rows>(std::move(reply)));
}

asio::awaitable<Result<NodeRows>> range_query_on(std::shared_ptr<NodeConnection> conn,
                                                 std::string table,
                                                 std::vector<proto::Hrect> hrects,
                                                 proto::LandingSlot slot) {
  Result<proto::RangeQueryReply> reply =
      co_await proto::range_query_exchange(*conn, table, hrects, &slot);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return node_rows(std::move(*reply));
}

// In connection order: parts moved over node by node, the first error wins.
RowsReply combine_rows(std::vector<NodeRows> outcomes) {
  std::optional<Rows> combined;
  for (NodeRows& o : outcomes) {
    if (!o) return std::unexpected(RequestError::server(std::move(o.error())));
    if (!combined) {
      combined.emplace(std::move(*o));
      continue;
    }
    Result<void> extended = combined->extend(std::move(*o));
    if (!extended) {
      return std::unexpected(RequestError::row_types_differ(extended.error().display()));
    }
  }
  try {
    combined->join_parts();
  } catch (const std::bad_alloc&) {
    // The parts stay as they are, which is a whole result too.
  }
  return share(std::move(*combined));
}

}  // namespace

void close_all(const Connections& connections) {
  for (const auto& c : connections) close_connection(*c);
}

asio::awaitable<Result<CountReply>> fan_out_delete(Connections connections, std::string table,
                                                   std::vector<proto::Hrect> hrects) {
  auto one = [&](std::size_t i) { return delete_exchange(connections[i], table, hrects); };
  Result<std::vector<CountReply>> outcomes = co_await gather<CountReply>(connections.size(), one);
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  co_return combine_counts(std::move(*outcomes));
}

asio::awaitable<Result<CountReply>> fan_out_insert(Connections connections, std::string table,
                                                   InsertData data) {
  auto one = [&](std::size_t i) { return insert_exchange(connections[i], table, data); };
  Result<std::vector<CountReply>> outcomes = co_await gather<CountReply>(connections.size(), one);
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  co_return combine_counts(std::move(*outcomes));
}

asio::awaitable<Result<RowsReply>> fan_out_range_query(Connections connections,
                                                       std::string_view table,
                                                       std::span<const proto::Hrect> hrects) {
  if (connections.size() == 1) {
    // One node: its exchange runs in this coroutine and cannot outlive it,
    // so it needs no copies of its own, no landing (a lone part is where it
    // should be) and no gather; the answer is the gather's.
    std::optional<Result<proto::RangeQueryReply>> reply;
    try {
      reply.emplace(co_await proto::range_query_exchange(*connections.front(), table, hrects));
    } catch (...) {
      reply.emplace(std::unexpected(exception_report(std::current_exception())));
    }
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    NodeRows rows = node_rows(std::move(**reply));
    if (!rows) co_return RowsReply(std::unexpected(RequestError::server(std::move(rows.error()))));
    co_return share(std::move(*rows));
  }
  // The nodes' rows land so that their parts can become one without a copy.
  auto landing = std::make_shared<proto::Landing>(connections.size());
  auto one = [&](std::size_t i) {
    return range_query_on(connections[i], std::string(table),
                          std::vector<proto::Hrect>(hrects.begin(), hrects.end()),
                          proto::LandingSlot{landing, i});
  };
  Result<std::vector<NodeRows>> outcomes = co_await gather<NodeRows>(connections.size(), one);
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  co_return combine_rows(std::move(*outcomes));
}

}  // namespace krul::engine
