#include "engine/node_connection.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "proto/loopback.h"
#include "proto/range_query.h"

namespace krul::engine {
namespace {

using namespace std::chrono_literals;
using proto::testing::Bytes;
using proto::testing::Wire;

// More than loopback's socket buffers hold at once: the connection's write
// and its reads both have to wait for the other side.
constexpr std::uint32_t kRows = 2'000'000;  // 12-byte rows, 24 MB
constexpr std::uint32_t kRowSize = 12;

Bytes rows_of_index() {
  Bytes out;
  out.reserve(std::size_t{kRows} * kRowSize);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    coding::put<std::int32_t>(out, static_cast<std::int32_t>(i));
    coding::put<double>(out, i * 0.5);
  }
  return out;
}

// Reads one request; returns its id, or nothing at end of stream.
asio::awaitable<std::optional<proto::RequestId>> read_request(asio::ip::tcp::socket& peer,
                                                              std::uint64_t& body_size) {
  std::uint8_t head[proto::kHeaderSize];
  co_await asio::async_read(peer, asio::buffer(head), asio::use_awaitable);
  const std::uint32_t length = coding::decode<std::uint32_t>(head + proto::kRequestIdSize);
  Bytes body(length);
  co_await asio::async_read(peer, asio::buffer(body), asio::use_awaitable);
  body_size = length;
  co_return coding::decode_u128(head);
}

// The node: takes the insert only after a pause (the request meanwhile fills
// the socket buffers), answers its row count, then answers the range query
// with every row.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, const Bytes& rows,
                            std::uint64_t& insert_size) {
  asio::ip::tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  asio::steady_timer pause(peer.get_executor(), 200ms);
  co_await pause.async_wait(asio::use_awaitable);
  std::optional<proto::RequestId> id = co_await read_request(peer, insert_size);
  Bytes count = proto::testing::frame(*id, Wire().u32(kRows).bytes());
  co_await asio::async_write(peer, asio::buffer(count), asio::use_awaitable);

  std::uint64_t query_size = 0;
  id = co_await read_request(peer, query_size);
  Wire w;
  w.u32(static_cast<std::uint32_t>(rows.size())).u32(kRows).raw(rows).u32(0).text("");
  w.u32(2).text("a").u32(5).u8(0).text("b").u32(10).u8(0);
  w.text("first").text("second").u64(99);
  Bytes reply = proto::testing::frame(*id, w.bytes());
  co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
}

struct Outcome {
  std::string insert;  // the count or the error
  std::string query;   // rows and the last row, or the error
};

std::string shown(const Result<proto::RangeQueryReply>& reply) {
  if (!reply) return reply.error().display();
  const Rows* got = std::get_if<Rows>(&*reply);
  if (!got) return "server error";
  const std::optional<RowView> last = got->row(0, got->len() - 1);  // in one part
  if (!last) return std::to_string(got->len()) + " rows, the last not in the first part";
  return std::to_string(got->len()) + " rows, last " + std::to_string(last->column(0)->as_int()) +
         " " + std::to_string(last->column(1)->as_float());
}

asio::awaitable<Outcome> exchanges(std::shared_ptr<NodeConnection> conn, const Bytes& rows) {
  Outcome out;
  Result<std::int32_t> count =
      co_await proto::insert_rows_exchange(*conn, "t", proto::InsertedRows{rows, kRowSize});
  out.insert = count ? std::to_string(*count) : count.error().display();
  const std::vector<proto::Hrect> everything{{{-1e9, 1e9}}};
  out.query = shown(co_await proto::range_query_exchange(*conn, "t", everything));
  co_return out;
}

// Connects, then inserts `rows` and reads them back.
asio::awaitable<Outcome> client(std::string addr, const Bytes& rows) {
  SessionConfig config;
  config.resp_timeout = 5s;
  Result<std::shared_ptr<NodeConnection>> conn = co_await open_connection(addr, config);
  Outcome out;
  if (conn) {
    out = co_await exchanges(*conn, rows);
  } else {
    out.insert = conn.error().display();
  }
  co_return out;
}

template <class T>
std::optional<T> run_for(asio::io_context& io, asio::awaitable<T> test) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(test), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
    io.stop();
  });
  io.run_for(20s);
  return out;
}

// Over a fresh connection, reads and writes that have to wait (an insert and
// a reply each larger than loopback's socket buffers) are woken and complete.
TEST(NodeConnectionTest, ExchangesLargerThanSocketBuffersAfterConnect) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const Bytes rows = rows_of_index();
  std::uint64_t insert_size = 0;
  asio::co_spawn(io, serve(acceptor, rows, insert_size), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::optional<Outcome> out = run_for(io, client(addr, rows));
  ASSERT_TRUE(out) << "the exchanges did not finish";
  EXPECT_EQ(out->insert, "2000000");
  EXPECT_EQ(insert_size, 4 + 4 + 1 + 8 + rows.size());  // opcode, table, count and size, rows
  EXPECT_EQ(out->query, "2000000 rows, last 1999999 999999.500000");
}

TEST(NodeConnectionTest, ClosedPortFailsAsBefore) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  std::optional<Outcome> out = run_for(io, client("127.0.0.1:" + std::to_string(port), {}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->insert, "Connection refused");
  EXPECT_EQ(out->query, "");
}

}  // namespace
}  // namespace krul::engine
