// Sequential get_data round trips on a small entry.
//
//   krul_zk_bench CONNECTION_STRING [COUNT]
//
// Creates /krul-bench (16 bytes) when missing, warms up, then times COUNT
// (10000 unless given) get_data calls, one after the other, on one session,
// and prints one JSON line: {"requests": N, "seconds": S, "per_second": R,
// "raw_per_second": B}. B is the baseline: the same exchange written by hand
// on a blocking socket, one frame out and one frame in per call, which is the
// server's own latency plus two system calls. bench/zk/run_get_data.py runs
// it beside the same loop in kazoo.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zk/client.h"
#include "zk/messages.h"

namespace {

constexpr int kWarmUp = 500;

using Clock = std::chrono::steady_clock;

bool read_frame(asio::ip::tcp::socket& socket, krul::zk::jute::Bytes& frame) {
  std::array<std::uint8_t, 4> prefix{};
  std::error_code ec;
  asio::read(socket, asio::buffer(prefix), ec);
  if (ec) return false;
  frame.resize(krul::zk::jute::decode_u32(prefix.data()));
  asio::read(socket, asio::buffer(frame), ec);
  return !ec;
}

// Requests per second of the hand-written blocking loop; 0 on failure.
double raw_loop(const std::string& host, std::uint16_t port, int count) {
  namespace msg = krul::zk::msg;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return 0;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  msg::ConnectRequest connect;
  connect.timeout_ms = 10'000;
  krul::zk::jute::Bytes frame;
  asio::write(socket, asio::buffer(connect.frame()), ec);
  if (ec || !read_frame(socket, frame)) return 0;
  const auto one = [&](int xid) {
    asio::write(socket, asio::buffer(msg::request_frame(xid, msg::GetDataRequest{"/krul-bench"})),
                ec);
    return !ec && read_frame(socket, frame) &&
           frame.size() == msg::kReplyHeaderSize + 4 + 16 + msg::kStatSize;
  };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!one(i + 1)) return 0;
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!one(kWarmUp + i + 1)) return 0;
  }
  const std::chrono::duration<double> seconds = Clock::now() - start;
  return count / seconds.count();
}

asio::awaitable<int> bench(std::string connection_string, int count) {
  auto client = co_await krul::zk::Client::connect(connection_string);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    co_return 1;
  }
  auto created = co_await client->create("/krul-bench", std::string(16, 'x'));
  if (!created && created.error() != krul::zk::Error::NodeExists) {
    std::fprintf(stderr, "create: %s\n", created.error().message().c_str());
    co_return 1;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (!co_await client->get_data("/krul-bench")) co_return 1;
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto data = co_await client->get_data("/krul-bench");
    if (!data || data->size() != 16) {
      std::fprintf(stderr, "get_data failed at %d\n", i);
      co_return 1;
    }
  }
  const std::chrono::duration<double> seconds = Clock::now() - start;
  co_await client->close();

  const auto server = connection_string.substr(0, connection_string.find(','));
  const auto colon = server.rfind(':');
  const double raw =
      raw_loop(server.substr(0, colon),
               static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))), count);
  std::printf(
      "{\"requests\": %d, \"seconds\": %.6f, \"per_second\": %.1f, "
      "\"raw_per_second\": %.1f}\n",
      count, seconds.count(), count / seconds.count(), raw);
  co_return raw > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 10'000;
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, bench(argv[1], count), [&](std::exception_ptr, int s) { status = s; });
  io.run();
  return status;
}
