// support/zk_standin.h
//
// A ZooKeeper stand-in on a loopback port, for the cases a real server will
// not produce: a grant of any session timeout, a reply of any size, a
// request left unanswered while pings are answered. It speaks the wire
// protocol: the session handshake, then request frames answered by a
// function the test gives, pings always answered. It runs on the test's
// io_context, beside the client under test. Header-only, for tests that link
// the ZooKeeper client.
//
//   ZkStandIn zk(io, [](const ZkStandIn::Request& r) -> std::optional<ZkStandIn::Reply> {
//     if (r.op == zk::OpCode::GetData) return std::nullopt;  // never answered
//     return ZkStandIn::Reply{};                              // no error, empty body
//   });
//   co_await zk::Client::connect(zk.connection_string());
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zk/constants.h"
#include "zk/jute.h"

namespace krul::testing {

class ZkStandIn {
 public:
  struct Request {
    zk::Xid xid = 0;
    zk::OpCode op = zk::OpCode::Ping;
    std::string path;  // empty for a request without one (close)
  };
  struct Reply {
    std::int32_t err = 0;
    zk::jute::Bytes body;
    // Paths of NodeCreated notifications sent just before the reply.
    std::vector<std::string> created_before;
    // Closes the connection instead of answering, as a server that goes
    // away in the middle of a session.
    bool hang_up = false;
  };
  // Nothing: the request is never answered.
  using Answer = std::function<std::optional<Reply>(const Request&)>;

  // `granted_ms`: the session timeout the handshake grants; by default the
  // one asked for.
  ZkStandIn(asio::io_context& io, Answer answer, std::optional<std::int32_t> granted_ms = {})
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        answer_(std::move(answer)),
        granted_ms_(granted_ms) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  [[nodiscard]] std::string connection_string() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  int hang_ups = 0;  // connections to close at once, before the handshake, as an
                     // ensemble member does while it elects a leader
  int sessions = 0;  // handshakes answered
  int pings = 0;     // pings answered
  int requests = 0;  // other requests received
  // The most requests (pings aside) that arrived together, before the
  // stand-in answered any of them: a floor for what the client had in
  // flight at once.
  std::size_t largest_batch = 0;

  // The body of a getChildren reply listing `names`.
  [[nodiscard]] static zk::jute::Bytes children(const std::vector<std::string>& names) {
    zk::jute::Bytes out;
    zk::jute::put_i32(out, static_cast<std::int32_t>(names.size()));
    for (const auto& n : names) zk::jute::put_string(out, n);
    return out;
  }

  // The body of a getData reply: the data and a zeroed stat.
  [[nodiscard]] static zk::jute::Bytes data(std::string_view value) {
    zk::jute::Bytes out;
    zk::jute::put_string(out, value);
    out.resize(out.size() + 68);
    return out;
  }

 private:
  static constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<std::optional<zk::jute::Bytes>> read_frame(asio::ip::tcp::socket& s) {
    std::array<std::uint8_t, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), kUseTuple);
    if (ec) co_return std::nullopt;
    zk::jute::Bytes body(zk::jute::decode_u32(prefix.data()));
    auto [body_ec, m] = co_await asio::async_read(s, asio::buffer(body), kUseTuple);
    if (body_ec) co_return std::nullopt;
    co_return body;
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    if (hang_ups > 0) {
      --hang_ups;
      co_return;
    }
    auto connect = co_await read_frame(socket);
    if (!connect) co_return;
    // protocol version, last zxid seen, then the timeout asked for
    zk::jute::Input in(*connect);
    std::int32_t version = 0, asked = 0;
    std::int64_t zxid = 0;
    if (!zk::jute::get_i32(in, version) || !zk::jute::get_i64(in, zxid) ||
        !zk::jute::get_i32(in, asked)) {
      co_return;
    }
    zk::jute::Bytes handshake = {0, 0, 0, 0};
    zk::jute::put_i32(handshake, 0);
    zk::jute::put_i32(handshake, granted_ms_.value_or(asked));
    zk::jute::put_i64(handshake, 0x5eed);
    zk::jute::put_string(handshake, std::string(16, 'p'));
    zk::jute::put_bool(handshake, false);
    zk::jute::put_frame_length(handshake);
    auto [hs_ec, hs_n] = co_await asio::async_write(socket, asio::buffer(handshake), kUseTuple);
    if (hs_ec) co_return;
    ++sessions;

    for (;;) {
      // Takes every frame already here, then answers them together.
      std::vector<zk::jute::Bytes> batch;
      do {
        auto frame = co_await read_frame(socket);
        if (!frame) co_return;
        batch.push_back(std::move(*frame));
      } while (socket.available() >= 4);

      zk::jute::Bytes out;
      std::size_t received = 0;
      for (const auto& frame : batch) {
        zk::jute::Input f(frame);
        Request request;
        std::int32_t op = 0;
        if (!zk::jute::get_i32(f, request.xid) || !zk::jute::get_i32(f, op)) co_return;
        request.op = static_cast<zk::OpCode>(op);
        std::optional<Reply> reply;
        if (request.xid == zk::kPingXid) {
          ++pings;
          reply = Reply{};
        } else {
          ++received;
          ++requests;
          if (request.op != zk::OpCode::CloseSession && !zk::jute::get_string(f, request.path)) {
            co_return;
          }
          reply = answer_(request);
        }
        if (!reply) continue;
        if (reply->hang_up) co_return;
        for (const auto& path : reply->created_before) {
          put_frame(out, zk::kWatchXid, [&](zk::jute::Bytes& b) {
            zk::jute::put_i32(b, static_cast<std::int32_t>(zk::EventType::NodeCreated));
            zk::jute::put_i32(b, static_cast<std::int32_t>(zk::KeeperState::SyncConnected));
            zk::jute::put_string(b, path);
          });
        }
        put_frame(
            out, request.xid,
            [&](zk::jute::Bytes& b) { b.insert(b.end(), reply->body.begin(), reply->body.end()); },
            reply->err);
      }
      largest_batch = std::max(largest_batch, received);
      if (out.empty()) continue;
      auto [w_ec, w_n] = co_await asio::async_write(socket, asio::buffer(out), kUseTuple);
      if (w_ec) co_return;
    }
  }

  // Appends a reply frame: length, header, then what `body` writes.
  template <class Body>
  static void put_frame(zk::jute::Bytes& out, zk::Xid xid, Body body, std::int32_t err = 0) {
    const std::size_t at = out.size();
    zk::jute::put_u32(out, 0);
    zk::jute::put_i32(out, xid);
    zk::jute::put_i64(out, 1);
    zk::jute::put_i32(out, err);
    body(out);
    const auto length = static_cast<std::uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }

  asio::ip::tcp::acceptor acceptor_;
  Answer answer_;
  std::optional<std::int32_t> granted_ms_;
};

}  // namespace krul::testing
