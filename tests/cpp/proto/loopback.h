// proto/loopback.h
//
// A connected pair of real TCP sockets on 127.0.0.1: `conn` is the
// connection under test, `peer` the scripted node at the other end. Scripts
// are coroutines that write prepared bytes, pause and close; run() drives
// the code under test and a script on one io_context until the code under
// test ends, never longer than a few seconds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/connection.h"
#include "types/coding.h"

namespace krul::proto::testing {

using namespace std::chrono_literals;
using coding::Bytes;
using Millis = std::chrono::milliseconds;

// Builds the bytes a node sends.
class Wire {
 public:
  Wire& u8(std::uint8_t v) { return put(v); }
  Wire& u32(std::uint32_t v) { return put(v); }
  Wire& u64(std::uint64_t v) { return put(v); }
  Wire& f64(double v) { return put(v); }
  Wire& text(std::string_view t) {
    coding::put_text(bytes_, t);
    return *this;
  }
  Wire& raw(const Bytes& b) {
    coding::put_bytes(bytes_, b);
    return *this;
  }
  Wire& fill(std::size_t n, std::uint8_t v) {
    bytes_.insert(bytes_.end(), n, v);
    return *this;
  }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  template <class T>
  Wire& put(T v) {
    coding::put<T>(bytes_, v);
    return *this;
  }
  Bytes bytes_;
};

// Header (request id, body length) followed by the body.
inline Bytes frame(RequestId id, const Bytes& body) {
  Bytes out(kHeaderSize + body.size());
  coding::encode_u128(out.data(), id);
  coding::encode<std::uint32_t>(out.data() + kRequestIdSize,
                                static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

// One step of a script: wait, then write the bytes.
struct Step {
  Bytes bytes;
  Millis delay{0};
};

// Writes each step's bytes after its delay; at the end, when asked, ends its
// side of the stream, else stays silent and open. Ending only the sending
// side gives the connection a clean end of file even when the request it
// wrote was never read here (closing would answer it with a reset).
inline asio::awaitable<void> play(asio::ip::tcp::socket& peer, std::vector<Step> steps,
                                  bool close_at_end) {
  asio::steady_timer timer(peer.get_executor());
  for (Step& s : steps) {
    if (s.delay > Millis(0)) {
      timer.expires_after(s.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!s.bytes.empty())
      co_await asio::async_write(peer, asio::buffer(s.bytes), asio::use_awaitable);
  }
  if (close_at_end) {
    std::error_code ignored;
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

// The bytes split into single-byte steps `interval` apart, starting at once.
inline std::vector<Step> drip(const Bytes& bytes, Millis interval) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < bytes.size(); ++i) steps.push_back({{bytes[i]}, i ? interval : 0ms});
  return steps;
}

class Loopback {
  template <class T>
  static asio::awaitable<void> keep(asio::awaitable<T> test, std::optional<T>& out,
                                    asio::io_context& io) {
    T value = co_await std::move(test);
    out.emplace(std::move(value));
    io.stop();
  }

 public:
  explicit Loopback(Millis limit = 2000ms, ProtoVersion version = ProtoVersion::kV1_1) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    client.set_option(asio::ip::tcp::no_delay(true));
    acceptor.accept(peer);
    conn = std::make_unique<Connection>(std::move(client), limit, version);
  }

  // Runs `test` with `script` beside it until `test` ends and returns its
  // value; fails the test when it does not end within five seconds.
  template <class T>
  std::optional<T> run(asio::awaitable<T> test, std::vector<Step> script = {},
                       bool close_at_end = false) {
    std::optional<T> out;
    io_.restart();
    asio::co_spawn(io_, play(peer, std::move(script), close_at_end), asio::detached);
    asio::co_spawn(io_, keep(std::move(test), out, io_), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.run_for(5s);
    EXPECT_TRUE(out.has_value()) << "the code under test did not finish";
    return out;
  }

  // The next n bytes the connection has sent; fewer when they do not arrive
  // within two seconds.
  Bytes received(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    io_.restart();
    asio::async_read(peer, asio::buffer(out), [&](std::error_code, std::size_t k) { got = k; });
    io_.run_for(2s);
    out.resize(got);
    return out;
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;

 public:
  asio::ip::tcp::socket peer{io_};
  std::unique_ptr<Connection> conn;
};

}  // namespace krul::proto::testing
