// Unreachable servers and servers that stop or fall silent under a session.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "support/run.h"
#include "support/zk_server.h"
#include "support/zk_standin.h"
#include "zk/client.h"

namespace krul::zk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using krul::testing::run;

// A loopback port with nothing listening on it.
std::uint16_t closed_port(asio::io_context& io) {
  // Port 0 makes the system pick a free port. The acceptor closes on return, so a later connect is
  // refused at once instead of sitting in a backlog.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ConnectFailureTest, UnreachableServersAreRetriedUntilTheConnectTimeout) {
  asio::io_context io;
  // Accepts connections in its backlog and never answers the handshake.
  asio::ip::tcp::acceptor deaf(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto deaf_at = address(deaf.local_endpoint().port());
  const auto closed_at = address(closed_port(io));
  struct Case {
    const char* name;
    std::string servers;
    Options options;
    // Bounds of the time to fail.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // In the second case the two deaf servers take 300 ms each and the closed port almost nothing,
  // hence at least 600 ms despite a connect timeout of 100 ms. In the third, tries of 300 ms with
  // pauses of 50 ms start at about 0, 350 and 700 ms, so the third is the one running when the
  // 1000 ms are used up.
  const Case cases[] = {
      // Refused at once, tried again after each pause, until the timeout.
      {"closed port", closed_at, {.connect_timeout = 800ms, .retry_pause = 100ms}, 800ms, 1500ms},
      // The first round gives every server its full try, even past the
      // connect timeout.
      {"first round outlasts the timeout",
       deaf_at + "," + closed_at + "," + deaf_at,
       {.connect_timeout = 100ms, .connect_attempt_timeout = 300ms},
       600ms,
       1600ms},
      // Later tries are cut short at the timeout.
      {"later tries end with the timeout",
       deaf_at,
       {.connect_timeout = 1000ms, .connect_attempt_timeout = 300ms, .retry_pause = 50ms},
       1000ms,
       1700ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto client = run(io, Client::connect(c.servers, c.options));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), Error::ConnectionLoss);
    EXPECT_EQ(client.error().message(), "connection loss");
    // The lower bound catches a client that gives up before its time, the upper one a client that
    // goes on trying after it.
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
}

TEST(ConnectFailureTest, CancelledConnectEndsBetweenTries) {
  asio::io_context io;
  asio::ip::tcp::acceptor deaf(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The closed port refuses at once, so the deaf server's try fills roughly the first 300 ms and
  // the pause the next 200 ms. A delay of 50 ms therefore lands in the try and one of 400 ms in
  // the pause.
  const auto servers = address(closed_port(io)) + "," + address(deaf.local_endpoint().port());
  // Cancelled during a try on the deaf server and during a pause.
  for (const auto after : {50ms, 400ms}) {
    SCOPED_TRACE(after.count());
    const auto start = Clock::now();
    auto raced =
        run(io,
            [](std::string conn, std::chrono::milliseconds delay)
                -> asio::awaitable<std::variant<Expected<Client>, std::monostate>> {
              using namespace asio::experimental::awaitable_operators;
              // The || operator cancels the loser and resumes only once both sides have finished.
              // The time measured below thus includes how long the connect takes to react to its
              // cancellation, and index 1 means that the sleep won.
              co_return co_await (Client::connect(conn, Options{.connect_attempt_timeout = 300ms,
                                                                .retry_pause = 200ms}) ||
                                  krul::testing::sleep_for(delay));
            }(servers, after));
    EXPECT_EQ(raced.index(), 1u);
    // For the 50 ms delay the limit is 250 ms, before the 300 ms try would end by itself, so a
    // connect that ignored the cancellation would be noticed.
    EXPECT_LT(Clock::now() - start, after + 200ms);
  }
}

TEST(ConnectFailureTest, ServerThatHangsUpIsTriedAgainAfterAPause) {
  asio::io_context io;
  krul::testing::ZkStandIn server(io,
                                  [](const auto&) { return krul::testing::ZkStandIn::Reply{}; });
  server.hang_ups = 3;
  const auto start = Clock::now();
  auto client = run(io, Client::connect(server.connection_string(), Options{.retry_pause = 100ms}));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(server.hang_ups, 0);
  EXPECT_EQ(server.sessions, 1);
  EXPECT_GE(elapsed, 300ms);
  run(io, client->close());
}

TEST(ConnectFailureTest, MalformedInputFailsAtOnce) {
  asio::io_context io;
  // The first two break the server string. The others have a well-formed string and fail on an
  // option: a session timeout 1 ms above the maximum, a connect timeout of zero, a negative pause.
  const std::pair<std::string, Options> cases[] = {
      {"127.0.0.1:2181,", {}},
      {"127.0.0.1:99999", {}},
      {"127.0.0.1:2181", {.session_timeout = kMaxSessionTimeout + 1ms}},
      {"127.0.0.1:2181", {.connect_timeout = 0ms}},
      {"127.0.0.1:2181", {.retry_pause = -1ms}},
  };
  for (const auto& [servers, options] : cases) {
    SCOPED_TRACE(servers);
    const auto start = Clock::now();
    auto client = run(io, Client::connect(servers, options));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), Error::BadArguments);
    // Bad arguments must not enter the retry loop, where trying again could not help.
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

class LostServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use server_ without
  // checking it. Each test gets a fresh fixture and with it a server of its own to pause or stop.
  void SetUp() override {
    auto started = krul::testing::ZkServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  asio::io_context io_;
  std::unique_ptr<krul::testing::ZkServer> server_;
};

TEST_F(LostServerTest, StoppedServerFailsPendingRequestsAndEndsWatches) {
  auto client = run(io_, Client::connect(server_->connection_string()));
  ASSERT_TRUE(client) << client.error().message();
  auto watch = run(io_, client->add_watch("/", AddWatchMode::PersistentRecursive));
  ASSERT_TRUE(watch) << watch.error().message();

  // Pausing comes before the requests are started, so that none of them can be answered before the
  // server is stopped.
  server_->pause();
  // An empty slot means that the request has not completed. The handlers keep references to the
  // slots, so the vector must not be resized while requests are pending.
  std::vector<std::optional<Expected<std::string>>> results(3);
  for (auto& slot : results) {
    asio::co_spawn(io_, client->get_data("/zookeeper"),
                   [&slot](std::exception_ptr, Expected<std::string> r) { slot = std::move(r); });
  }
  io_.run_for(200ms);  // the requests go out; nobody answers
  for (const auto& slot : results) EXPECT_FALSE(slot.has_value());

  server_->stop();
  // The completion handlers run on io_ as well, so this coroutine sleeps between checks to let
  // them fill the slots. It reads results through the temporary lambda, which lives until run()
  // returns.
  run(io_, [&]() -> asio::awaitable<void> {
    while (!(results[0] && results[1] && results[2])) co_await krul::testing::sleep_for(10ms);
  }());
  for (const auto& slot : results) {
    ASSERT_FALSE(*slot);
    EXPECT_EQ(slot->error(), Error::ConnectionLoss);
  }

  // The loss reaches the watch in two steps: first a Disconnected event with an empty path, then
  // WatchEnded as an error on the next call.
  auto lost = run(io_, watch->next());
  ASSERT_TRUE(lost) << lost.error().message();
  EXPECT_EQ(*lost, (WatchedEvent{EventType::None, KeeperState::Disconnected, ""}));
  auto after = run(io_, watch->next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::WatchEnded);
  EXPECT_TRUE(watch->ended());

  EXPECT_TRUE(client->closed());
  // A request made after the loss gets the same error as those pending when it happened, so
  // callers need not tell the two apart.
  auto later = run(io_, client->get_data("/"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), Error::ConnectionLoss);
}

TEST_F(LostServerTest, ServerRestartedWithinTheConnectTimeoutIsReached) {
  server_->stop();
  // The connect runs beside the restart, which blocks this thread (and must
  // run on it: the server is tied to the thread that starts it).
  std::optional<Expected<Client>> client;
  // Until the join, io_ and client belong to this thread alone; the main thread touches only the
  // server.
  std::thread connecting([&] {
    client.emplace(run(io_,
                       Client::connect(server_->connection_string(),
                                       Options{.connect_timeout = 30s, .retry_pause = 100ms}),
                       40s));
  });
  // Leaves time for some refused tries, with their 100 ms pauses, before the server comes back.
  std::this_thread::sleep_for(300ms);
  auto restarted = server_->restart();
  // The join must precede the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  connecting.join();
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(*client) << (*client).error().message();
  EXPECT_EQ(run(io_, (*client)->get_data("/zookeeper")), "");
  run(io_, (*client)->close());
}

TEST_F(LostServerTest, SilentServerIsGivenUpAfterTwoThirdsOfTheSessionTimeout) {
  // The test server grants sessions of 2 to 20 ticks of 500 ms.
  // Given up after 2 s of silence: a second of slack for a loaded machine.
  auto client =
      run(io_, Client::connect(server_->connection_string(), Options{.session_timeout = 3000ms}));
  ASSERT_TRUE(client) << client.error().message();
  // With ticks of 500 ms the server grants 1000 to 10000 ms, so 3000 ms comes back unchanged. The
  // two-thirds limit is then 2000 ms.
  ASSERT_EQ(client->session_timeout(), 3000ms);

  server_->pause();
  const auto start = Clock::now();
  // The paused server leaves the connection open, so no socket error ends this request; the client
  // has to notice the silence itself.
  auto reply = run(io_, client->get_data("/"));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Error::ConnectionLoss);
  EXPECT_LT(elapsed, client->session_timeout());
}

}  // namespace
}  // namespace krul::zk
