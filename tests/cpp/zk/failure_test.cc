// Unreachable servers and servers that stop or fall silent under a session.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "support/run.h"
#include "support/zk_server.h"
#include "zk/client.h"

namespace krul::zk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using krul::testing::run;

// A loopback port with nothing listening on it.
std::uint16_t closed_port(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ConnectFailureTest, ClosedPortFailsAtOnce) {
  asio::io_context io;
  const auto start = Clock::now();
  auto client = run(io, Client::connect(address(closed_port(io))));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), Error::ConnectionLoss);
  EXPECT_EQ(client.error().message(), "connection loss");
  EXPECT_LT(elapsed, kDefaultConnectAttemptTimeout);
}

TEST(ConnectFailureTest, SilentServersFailWithinTheAttemptBound) {
  asio::io_context io;
  // Accepts connections in its backlog and never answers the handshake.
  asio::ip::tcp::acceptor deaf(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto deaf_port = deaf.local_endpoint().port();
  const Options options{.connect_attempt_timeout = 300ms};

  const auto start = Clock::now();
  auto client = run(io, Client::connect(address(deaf_port) + "," + address(closed_port(io)) + "," +
                                            address(deaf_port),
                                        options));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), Error::ConnectionLoss);
  EXPECT_GE(elapsed, 2 * options.connect_attempt_timeout);
  EXPECT_LT(elapsed, 3 * options.connect_attempt_timeout + 1s);
}

TEST(ConnectFailureTest, MalformedConnectionStringIsRefused) {
  asio::io_context io;
  auto client = run(io, Client::connect("127.0.0.1:2181,"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), Error::BadArguments);
}

class LostServerTest : public ::testing::Test {
 protected:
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

  server_->pause();
  std::vector<std::optional<Expected<std::string>>> results(3);
  for (auto& slot : results) {
    asio::co_spawn(io_, client->get_data("/zookeeper"),
                   [&slot](std::exception_ptr, Expected<std::string> r) { slot = std::move(r); });
  }
  io_.run_for(200ms);  // the requests go out; nobody answers
  for (const auto& slot : results) EXPECT_FALSE(slot.has_value());

  server_->stop();
  run(io_, [&]() -> asio::awaitable<void> {
    while (!(results[0] && results[1] && results[2])) co_await krul::testing::sleep_for(10ms);
  }());
  for (const auto& slot : results) {
    ASSERT_FALSE(*slot);
    EXPECT_EQ(slot->error(), Error::ConnectionLoss);
  }

  auto lost = run(io_, watch->next());
  ASSERT_TRUE(lost) << lost.error().message();
  EXPECT_EQ(*lost, (WatchedEvent{EventType::None, KeeperState::Disconnected, ""}));
  auto after = run(io_, watch->next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::WatchEnded);
  EXPECT_TRUE(watch->ended());

  EXPECT_TRUE(client->closed());
  auto later = run(io_, client->get_data("/"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), Error::ConnectionLoss);
}

TEST_F(LostServerTest, SilentServerIsGivenUpAfterTwoThirdsOfTheSessionTimeout) {
  // The test server grants sessions of 2 to 20 ticks of 500 ms.
  // Given up after 2 s of silence: a second of slack for a loaded machine.
  auto client =
      run(io_, Client::connect(server_->connection_string(), Options{.session_timeout = 3000ms}));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ(client->session_timeout(), 3000ms);

  server_->pause();
  const auto start = Clock::now();
  auto reply = run(io_, client->get_data("/"));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Error::ConnectionLoss);
  EXPECT_LT(elapsed, client->session_timeout());
}

}  // namespace
}  // namespace krul::zk
