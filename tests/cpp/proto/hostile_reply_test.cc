// Replies that announce more than they send: the reader allocates by what has
// arrived, so a node announcing gigabytes costs the process little. Each
// scenario runs in a child process under an address-space limit, where an
// allocation by announcement would end the child instead of failing a check.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "proto/log_capture.h"
#include "proto/loopback.h"
#include "proto/range_query.h"

#if defined(__SANITIZE_ADDRESS__)
#define KRUL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRUL_UNDER_ASAN 1
#endif
#endif

namespace krul::proto {
namespace {

using namespace testing;

// The child's exit status and everything it printed to the pipe.
struct Child {
  int status = -1;
  std::string out;
};

Child in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing may leave the child but its exit: an exception here would
    // otherwise run the rest of the test program a second time.
    close(fds[0]);
    std::string out;
    int code = 0;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what() + "\n";
      code = 2;
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  Child child;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.out.append(buf, n);
  close(fds[0]);
  waitpid(pid, &child.status, 0);
  return child;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Caps the address space at what is mapped now plus `extra` bytes.
[[maybe_unused]] void limit_address_space(std::size_t extra) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + extra;
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

asio::awaitable<Result<RangeQueryReply>> exchange(Connection& conn) {
  const std::vector<Hrect> rects{{{0.0, 1.0}}};
  Result<RangeQueryReply> reply = co_await range_query_exchange(conn, "t", rects);
  co_return reply;
}

// A reply header announcing the largest body, then the start of a body.
Bytes announce(const Wire& start) {
  Bytes out = frame(1, start.bytes());
  coding::encode<std::uint32_t>(out.data() + kRequestIdSize, 0xFFFFFFFFu);
  return out;
}

// One exchange against `stream` (the peer closes after it): the error's text,
// or "rows: N".
std::string outcome(ProtoVersion version, const Bytes& stream) {
  Loopback lb(2000ms, version);
  auto out = lb.run(exchange(*lb.conn), {{stream}}, /*close_at_end=*/true);
  if (!out) return "no outcome";
  if (!out->has_value()) return out->error().display();
  if (const Rows* rows = std::get_if<Rows>(&**out)) return "rows: " + std::to_string(rows->len());
  return "server error";
}

// A whole V1_1 reply of rows of columns a i32 and b f64 (row size 12).
Bytes v1_1_reply(const Bytes& data, std::uint32_t row_count) {
  return frame(1, Wire()
                      .u32(static_cast<std::uint32_t>(data.size()))
                      .u32(row_count)
                      .raw(data)
                      .u32(0)
                      .text("")
                      .u32(2)
                      .text("a")
                      .u32(5)
                      .u8(0)
                      .text("b")
                      .u32(10)
                      .u8(0)
                      .text("")
                      .text("")
                      .u64(0)
                      .bytes());
}

TEST(HostileReplyTest, AnnouncedGigabytesCostOnlyWhatArrives) {
  const Bytes mib(1 << 20, 0x11);
  const Bytes normal = v1_1_reply(Bytes(12 * 1000, 0), 1000);
  struct Scenario {
    const char* what;
    ProtoVersion version;
    Bytes stream;
    const char* outcome;
  };
  const Scenario scenarios[] = {
      {"a 4 GiB status text", ProtoVersion::kV1_0,
       announce(Wire().u32(2103).u32(0xFFFFFFF0u).fill(20, 'x')),
       "invalid range query body - text of 4294967280 bytes is longer than the limit of "
       "1048576 bytes"},
      {"a 4 GiB column name", ProtoVersion::kV1_1,
       announce(Wire().u32(0).u32(0).u32(0).text("").u32(1).u32(0xFFFF0000u).fill(20, 'x')),
       "invalid range query body - text of 4294901760 bytes is longer than the limit of "
       "1048576 bytes"},
      {"4 GiB of rows, 1 MiB sent", ProtoVersion::kV1_1,
       announce(Wire().u32(0xFFFFFF00u).u32(0).raw(mib)), "raw read failed - early eof"},
      {"a 4 GiB chunk, 1 MiB sent", ProtoVersion::kV1_0,
       announce(
           Wire().u32(0).text("").u32(1).text("a").u32(5).u8(0).u32(2).u32(0xFFFFFF00u).raw(mib)),
       "raw read failed - early eof"},
  };

  const Child child = in_child([&] {
    std::string out = outcome(ProtoVersion::kV1_1, normal) + "\n";
    const long normal_kib = max_rss_kib();
#ifndef KRUL_UNDER_ASAN
    limit_address_space(std::size_t{1} << 30);
#endif
    for (const Scenario& s : scenarios) out += outcome(s.version, s.stream) + "\n";
    out += "growth_kib " + std::to_string(max_rss_kib() - normal_kib) + "\n";
    return out;
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "child ended by signal " << WTERMSIG(child.status);
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out;

  std::string expected = "rows: 1000\n";
  for (const Scenario& s : scenarios) expected += std::string(s.outcome) + "\n";
  const std::size_t growth_at = child.out.find("growth_kib ");
  ASSERT_NE(growth_at, std::string::npos) << child.out;
  EXPECT_EQ(child.out.substr(0, growth_at), expected);
  const long growth_kib = std::stol(child.out.substr(growth_at + 11));
  std::printf("max RSS growth over a normal exchange: %ld KiB\n", growth_kib);
#ifndef KRUL_UNDER_ASAN
  EXPECT_LT(growth_kib, 100 * 1024);
#endif
}

TEST(HostileReplyTest, RowCountThatDisagreesWithTheDataIsLoggedAndTheRowsKept) {
  const Bytes rows(12 * 3, 0);
  for (std::uint32_t sent : {3u, 5u, 0u}) {
    const Bytes stream = v1_1_reply(rows, sent);
    LogCapture log;
    EXPECT_EQ(outcome(ProtoVersion::kV1_1, stream), "rows: 3");
    std::vector<std::string> expected;
    if (sent != 3) {
      expected.push_back("warning halvorin_types::proto::v1: Reply row count " +
                         std::to_string(sent) + " differs from the 3 rows in its 36 bytes of data");
    }
    EXPECT_EQ(log.lines(), expected);
  }
}

}  // namespace
}  // namespace krul::proto
