// Decoding range query replies over loopback. A node thread answers each
// request with a V1_1 reply of rows (a i32, b f64); one iteration is 1 GiB of
// replies. Reply by reply, each iteration times one exchange through
// range_query_exchange and, on a second connection to its own node thread,
// the same request and reply read by a plain blocking loop of read_some
// calls, twice; interleaving them reply by reply lets both sides see the same
// load on a shared machine. Throughputs and ratios use the median time per
// reply; the cpu_ ratios compare the reading thread's CPU time instead of
// wall-clock time:
//
//   ratio_vs_raw       decode throughput / raw loop into one 64 KiB buffer
//   ratio_vs_raw_mem   decode throughput / raw loop straight into a fresh,
//                      uninitialised buffer of the reply's size per reply
//
// The first baseline is the socket alone; the second also pays for landing
// the rows in memory, as any decoder must. The argument is the reply size in
// MiB: 1 MiB replies stay in the cache, 16 MiB replies reuse the allocator's
// memory but not the cache, 256 MiB replies are mapped fresh (and
// page-faulted) each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "proto/range_query.h"

namespace krul::proto {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRowSize = 12;
constexpr std::size_t kRoundBytes = std::size_t{1} << 30;

// The reply body: the rows, then status 0, columns a and b, two texts and
// the execution time.
coding::Bytes reply_body(std::size_t rows) {
  coding::Bytes body;
  coding::put<std::uint32_t>(body, static_cast<std::uint32_t>(rows * kRowSize));
  coding::put<std::uint32_t>(body, static_cast<std::uint32_t>(rows));
  const std::size_t at = body.size();
  body.resize(at + rows * kRowSize);
  for (std::size_t i = 0; i < rows; ++i) {
    coding::encode<std::int32_t>(body.data() + at + i * kRowSize, static_cast<std::int32_t>(i));
    coding::encode<double>(body.data() + at + i * kRowSize + 4, static_cast<double>(i) * 0.5);
  }
  coding::put<std::uint32_t>(body, 0);
  coding::put_text(body, "");
  coding::put<std::uint32_t>(body, 2);
  coding::put_text(body, "a");
  coding::put<std::uint32_t>(body, 5);
  coding::put<std::uint8_t>(body, 0);
  coding::put_text(body, "b");
  coding::put<std::uint32_t>(body, 10);
  coding::put<std::uint8_t>(body, 0);
  coding::put_text(body, "");
  coding::put_text(body, "");
  coding::put<std::uint64_t>(body, 0);
  return body;
}

// Answers every request on `socket` with the reply body under the request's
// id, until the client goes away.
void serve(tcp::socket socket, const coding::Bytes& body) {
  std::error_code ec;
  coding::Bytes request;
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> header;
    asio::read(socket, asio::buffer(header), ec);
    if (ec) return;
    request.resize(coding::decode<std::uint32_t>(header.data() + kRequestIdSize));
    asio::read(socket, asio::buffer(request), ec);
    if (ec) return;
    coding::encode<std::uint32_t>(header.data() + kRequestIdSize,
                                  static_cast<std::uint32_t>(body.size()));
    const std::array<asio::const_buffer, 2> reply{asio::buffer(header), asio::buffer(body)};
    asio::write(socket, reply, ec);
    if (ec) return;
  }
}

// A connected client socket with a node thread serving its other end.
struct Node {
  tcp::socket client;
  std::thread thread;

  Node(asio::io_context& io, const coding::Bytes& body) : client(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server(io);
    acceptor.accept(server);
    server.set_option(tcp::no_delay(true));
    thread = std::thread(serve, std::move(server), std::cref(body));
  }
  ~Node() {
    std::error_code ignored;
    client.close(ignored);
    thread.join();
  }
};

const std::vector<Hrect> kRects{{{0.0, 1.0}}};

asio::awaitable<std::size_t> decode_one(Connection& conn) {
  Result<RangeQueryReply> reply = co_await range_query_exchange(conn, "t", kRects);
  if (!reply || !std::holds_alternative<Rows>(*reply)) {
    std::fprintf(
        stderr, "exchange failed: %s\n",
        reply ? std::get<ServerError>(*reply).display().c_str() : reply.error().debug().c_str());
    std::abort();
  }
  co_return std::get<Rows>(*reply).len();
}

// Runs the io_context until the exchange ends: the reader's idle timer stays
// armed between reads, so the context never runs out of work by itself.
std::size_t decode_reply(asio::io_context& io, Connection& conn) {
  std::size_t rows = 0;
  asio::co_spawn(io, decode_one(conn), [&](std::exception_ptr e, std::size_t n) {
    if (e) std::rethrow_exception(e);
    rows = n;
    io.stop();
  });
  io.run();
  io.restart();
  return rows;
}

// The same request bytes, then the reply read by read_some calls: into a
// 64 KiB buffer over and over, or (into_memory) straight into a fresh buffer
// of the reply's size.
void raw_reply(tcp::socket& socket, RequestId& id, bool into_memory) {
  static const coding::Bytes operands = encode_hrects(kRects).value();
  static std::vector<std::uint8_t> piece(kReadBufferSize);
  coding::Bytes request(kHeaderSize);
  coding::encode_u128(request.data(), ++id);
  coding::encode<std::uint32_t>(request.data() + kRequestIdSize,
                                static_cast<std::uint32_t>(4 + 4 + 1 + operands.size()));
  coding::put<std::uint32_t>(request, 9);
  coding::put_text(request, "t");
  coding::put_bytes(request, operands);
  asio::write(socket, asio::buffer(request));
  std::array<std::uint8_t, kHeaderSize> header;
  asio::read(socket, asio::buffer(header));
  const std::size_t size = coding::decode<std::uint32_t>(header.data() + kRequestIdSize);
  std::unique_ptr<std::uint8_t[]> memory;
  if (into_memory) memory.reset(new std::uint8_t[size]);
  for (std::size_t done = 0; done < size;) {
    const auto dst = into_memory ? asio::buffer(memory.get() + done, size - done)
                                 : asio::buffer(piece.data(), std::min(size - done, piece.size()));
    done += socket.read_some(dst);
  }
  benchmark::DoNotOptimize(memory.get());
}

// Per-reply times are summarised by their median, which a burst of load from
// other processes on the machine does not drag.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu_seconds();
};

// Wall-clock and thread CPU seconds per reply.
struct Samples {
  std::vector<double> wall, cpu;

  double add(const Timer& start) {
    wall.push_back(std::chrono::duration<double>(Clock::now() - start.wall).count());
    cpu.push_back(thread_cpu_seconds() - start.cpu);
    return wall.back();
  }
};

void BM_DecodeV1_1(benchmark::State& state) {
  const std::size_t rows_per_reply = (static_cast<std::size_t>(state.range(0)) << 20) / kRowSize;
  const int replies = static_cast<int>(kRoundBytes / (rows_per_reply * kRowSize));
  const coding::Bytes body = reply_body(rows_per_reply);
  asio::io_context io;
  Node decoded(io, body);
  Node raw(io, body);
  Connection conn(std::move(decoded.client), std::chrono::seconds(30), ProtoVersion::kV1_1);
  RequestId raw_id = 0;

  Samples decode, raw_piece, raw_mem;
  for (auto _ : state) {
    double iteration = 0;
    for (int i = 0; i < replies; ++i) {
      Timer t;
      if (decode_reply(io, conn) != rows_per_reply) std::abort();
      iteration += decode.add(t);
      t = Timer();
      raw_reply(raw.client, raw_id, /*into_memory=*/false);
      raw_piece.add(t);
      t = Timer();
      raw_reply(raw.client, raw_id, /*into_memory=*/true);
      raw_mem.add(t);
    }
    state.SetIterationTime(iteration);
  }

  const double reply_bytes = static_cast<double>(kHeaderSize + body.size());
  state.SetBytesProcessed(
      static_cast<std::int64_t>(reply_bytes * static_cast<double>(decode.wall.size())));
  state.counters["decode_GBps"] = reply_bytes / median(decode.wall) / 1e9;
  state.counters["raw_GBps"] = reply_bytes / median(raw_piece.wall) / 1e9;
  state.counters["ratio_vs_raw"] = median(raw_piece.wall) / median(decode.wall);
  state.counters["ratio_vs_raw_mem"] = median(raw_mem.wall) / median(decode.wall);
  state.counters["cpu_ratio_vs_raw"] = median(raw_piece.cpu) / median(decode.cpu);
  state.counters["cpu_ratio_vs_raw_mem"] = median(raw_mem.cpu) / median(decode.cpu);
}
BENCHMARK(BM_DecodeV1_1)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace krul::proto

BENCHMARK_MAIN();
