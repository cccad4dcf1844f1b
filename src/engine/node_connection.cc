#include "engine/node_connection.h"

#include <fmt/format.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/errors.h"
#include "proto/frame.h"
#include "types/coding.h"

namespace krul::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Report body_length_error(std::string_view name, std::uint32_t got, std::uint32_t expected) {
  return proto::invalid_body(
      name, Report::make(GenericError::kInvalidInput,
                         fmt::format("body length {}, expected {}", got, expected)));
}

// Reads a reply of exactly `Width` bytes to `request_id`: a signed count.
template <class Signed>
asio::awaitable<Result<Signed>> read_count_reply(NodeConnection& conn, proto::RequestId request_id,
                                                 std::string_view name) {
  Result<std::uint32_t> length = co_await proto::read_reply_header(conn.reader(), request_id);
  if (!length) co_return std::unexpected(std::move(length.error()));
  if (*length != sizeof(Signed))
    co_return std::unexpected(body_length_error(name, *length, sizeof(Signed)));
  std::array<std::uint8_t, sizeof(Signed)> body{};
  Result<void> r = co_await conn.reader().read_exact(body);
  if (!r) co_return std::unexpected(proto::raw_read_failed(std::move(r.error())));
  co_return coding::decode<Signed>(body.data());
}

// Resolves "host:port", connects to the first address that accepts, and
// switches Nagle's algorithm off.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_to(std::string addr) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // "[::1]:7000"
  }
  asio::ip::tcp::resolver resolver(executor);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kAsTuple);
  if (rerr) co_return std::unexpected(Report::from_error_code(rerr));
  if (endpoints.empty()) {
    co_return std::unexpected(error_message("could not resolve to any address"));
  }
  asio::ip::tcp::socket socket(executor);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
  if (cerr) co_return std::unexpected(Report::from_error_code(cerr));
  asio::error_code nerr;
  socket.set_option(asio::ip::tcp::no_delay(true), nerr);
  if (nerr) co_return std::unexpected(Report::from_error_code(nerr));
  co_return std::move(socket);
}

}  // namespace

void close_connection(NodeConnection& conn) {
  asio::error_code ignored;
  conn.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  conn.socket().close(ignored);
}

asio::awaitable<Result<std::shared_ptr<NodeConnection>>> open_connection(std::string addr,
                                                                         SessionConfig config) {
  auto executor = co_await asio::this_coro::executor;
  // A connect is one more wait on the node: it gets the same limit as the
  // node's replies.
  asio::steady_timer deadline(executor, config.resp_timeout);
  auto which = co_await (connect_to(std::move(addr)) || deadline.async_wait(kAsTuple));
  if (which.index() == 1) {
    co_return std::unexpected(Report::from_error_code(asio::error::timed_out));
  }
  Result<asio::ip::tcp::socket> socket = std::get<0>(std::move(which));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return std::make_shared<NodeConnection>(std::move(*socket), config.resp_timeout,
                                             config.proto_version);
}

asio::awaitable<Result<CountReply>> delete_exchange(std::shared_ptr<NodeConnection> conn,
                                                    std::string table,
                                                    std::vector<proto::Hrect> hrects) {
  Result<coding::Bytes> operands = proto::encode_hrects(hrects);
  if (!operands) co_return std::unexpected(std::move(operands.error()));
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(*operands)};
  Result<proto::RequestId> id =
      co_await proto::write_frame(*conn, proto::Opcode::kDeleteRows, table, buffers);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::int64_t> count = co_await read_count_reply<std::int64_t>(*conn, *id, "delete rows");
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (*count < 0) co_return CountReply(std::unexpected(RequestErrorKind::kDeleteFailed));
  co_return CountReply(static_cast<std::uint64_t>(*count));
}

asio::awaitable<Result<CountReply>> insert_exchange(std::shared_ptr<NodeConnection> conn,
                                                    std::string table, SharedRows rows) {
  if (!rows || rows->buffers().size() != 1 || rows->rtype().is_varlen()) {
    co_return std::unexpected(Report::make(
        GenericError::kInvalidInput, "inserted rows must be fixed-size rows held in one part"));
  }
  const RowsBuffer& part = rows->buffers().front();
  const std::uint64_t count = rows->len();
  if (count > UINT32_MAX) co_return std::unexpected(proto::size_too_big(count));
  std::array<std::uint8_t, 8> head{};
  coding::encode<std::uint32_t>(head.data(), static_cast<std::uint32_t>(count));
  coding::encode<std::uint32_t>(head.data() + 4, static_cast<std::uint32_t>(part.row_size));
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                     asio::buffer(part.row_data)};
  Result<proto::RequestId> id =
      co_await proto::write_frame(*conn, proto::Opcode::kInsertRows, table, buffers);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::int32_t> stored = co_await read_count_reply<std::int32_t>(*conn, *id, "insert rows");
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored < 0) co_return CountReply(std::unexpected(RequestErrorKind::kInsertFailed));
  co_return CountReply(static_cast<std::uint64_t>(*stored));
}

}  // namespace krul::engine
