// Sessions whose coordinator is a replicated ZooKeeper ensemble, or a single
// server, that loses members under them: a leader election or a quick
// restart is survived, a lost majority ends the session in bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/runtime.h"
#include "engine/session.h"
#include "proto/constants.h"
#include "schema/stored_writer.h"
#include "support/run.h"
#include "support/zk_server.h"
#include "types/coding.h"
#include "types/log.h"
#include "zk/client.h"

namespace krul::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using krul::testing::run;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The session's log, on KRUL_LOG's terms, for a run that needs it.
const bool kLogInstalled = log::install_from_env(log::Level::kOff).has_value();

// The longest a session may spend reconnecting: the connect timeout, plus a
// round over three servers that each take their full try.
constexpr auto kReconnectBound =
    zk::kDefaultConnectTimeout + 3 * zk::kDefaultConnectAttemptTimeout + zk::kDefaultRetryPause;

// A server node that answers every range query in the V1_1 form with one row
// of one column `a` i32 holding 7.
class RangeNode {
 public:
  RangeNode() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RangeNode() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    for (;;) {
      std::array<std::uint8_t, proto::kHeaderSize> header{};
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAsTuple);
      if (ec) co_return;
      coding::Bytes body(coding::decode<std::uint32_t>(header.data() + proto::kRequestIdSize));
      auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(body), kAsTuple);
      if (body_ec) co_return;
      coding::Bytes reply;
      coding::put<std::uint32_t>(reply, 4);  // data length, row count, the row
      coding::put<std::uint32_t>(reply, 1);
      coding::put<std::int32_t>(reply, 7);
      coding::put<std::uint32_t>(reply, 0);  // status and its text
      coding::put_text(reply, "");
      coding::put<std::uint32_t>(reply, 1);  // one column: a, i32 (type id 5), not nullable
      coding::put_text(reply, "a");
      coding::put<std::uint32_t>(reply, 5);
      coding::put<std::uint8_t>(reply, 0);
      coding::put_text(reply, "");
      coding::put_text(reply, "");
      coding::put<std::uint64_t>(reply, 0);
      coding::Bytes out(header.begin(), header.begin() + proto::kRequestIdSize);
      coding::put<std::uint32_t>(out, static_cast<std::uint32_t>(reply.size()));
      coding::put_bytes(out, reply);
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(out), kAsTuple);
      if (write_ec) co_return;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Waits for a reply, failing (instead of hanging) when none comes; a session
// that reconnects answers only when it is done.
template <class R>
R await_reply(ReplyReceiver<R>& receiver, std::chrono::milliseconds bound = kReconnectBound + 10s) {
  const auto deadline = Clock::now() + bound;
  while (receiver.poll() == ReplyReceiver<R>::Poll::kPending) {
    if (Clock::now() > deadline) throw std::runtime_error("no reply");
    std::this_thread::sleep_for(2ms);
  }
  if (receiver.poll() != ReplyReceiver<R>::Poll::kReady) {
    throw std::runtime_error("reply slot closed unanswered");
  }
  return receiver.take();
}

template <class R, class Make>
R ask(const CommandSender& session, Make make) {
  auto [reply, receiver] = make_reply_slot<R>();
  session.send(make(std::move(reply)), nullptr);
  return await_reply(receiver);
}

SessionState status(const CommandSender& s) {
  return ask<SessionState>(s, [](auto r) { return StatusCommand{std::move(r)}; });
}

// The value of the one row the query returns, or the error's text.
std::string range_query(const CommandSender& s) {
  RowsReply got = ask<RowsReply>(s, [](auto r) {
    return RangeQueryCommand{std::move(r), "t", {{{0.0, 1.0}}}};
  });
  if (!got) return got.error().display();
  const Rows& rows = **got;
  if (rows.buffers().size() != 1 || rows.buffers()[0].num_rows() != 1) return "not one row";
  return std::to_string(coding::decode<std::int32_t>(rows.buffers()[0].row(0).data()));
}

bool lists_table(const CommandSender& s, std::string_view name) {
  TablesReply tables = ask<TablesReply>(s, [](auto r) { return ListTablesCommand{std::move(r)}; });
  return tables && std::any_of(tables->begin(), tables->end(),
                               [&](const schema::Schema& t) { return t.name() == name; });
}

std::string stored_table(std::string name) {
  const std::vector<std::pair<std::string, std::string>> columns = {{"a", "i32"}};
  Result<schema::Schema> s = schema::Schema::from_type_strings(std::move(name), columns);
  if (!s) throw std::runtime_error(s.error().display());
  return schema::to_stored_text(*s);
}

// Writes entries through a client of its own, which may have to wait for the
// ensemble to elect a leader first.
void put_entries(const std::string& connection_string,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
  asio::io_context io;
  const std::string failed = run(
      io,
      [](std::string conn,
         std::vector<std::pair<std::string, std::string>> todo) -> asio::awaitable<std::string> {
        auto client = co_await zk::Client::connect(conn);
        if (!client) co_return "connect: " + client.error().message();
        for (const auto& [path, data] : todo) {
          auto created = co_await client->create(path, data);
          if (!created && created.error() != zk::Error::NodeExists) {
            co_return path + ": " + created.error().message();
          }
          if (!created && !co_await client->set_data(path, data)) co_return path + ": set";
        }
        co_await client->close();
        co_return "";
      }(connection_string, entries),
      kReconnectBound + 5s);
  if (!failed.empty()) throw std::runtime_error(failed);
}

// A chroot holding a one-node cluster and table `t`.
std::vector<std::pair<std::string, std::string>> cluster_entries(const std::string& chroot,
                                                                 const RangeNode& node) {
  return {{chroot, ""},
          {chroot + "/torm-schema", ""},
          {chroot + "/torm-schema/qx", ""},
          {chroot + "/torm-schema/qx/t", stored_table("t")},
          {chroot + "/halvorin-nodes", ""},
          {chroot + "/halvorin-nodes/node-0", node.addr()},
          {chroot + "/node-count", "1"}};
}

CommandSender start_session(const std::string& connection_string) {
  Result<asio::io_context*> rt = shared_runtime();
  if (!rt) throw std::runtime_error(rt.error().display());
  return start(SessionConfig{connection_string}, **rt);
}

// Creates table `name` and waits until the session lists it: the session
// must have read its schemas again on a coordinator connection that works,
// through watches installed there. Returns how long that took. A change made
// while the session reloads, after its read and before its new watch, is
// only seen at the next change, so the entry is written again each second.
Clock::duration until_listed(const CommandSender& session, const std::string& conn,
                             const std::string& name, Clock::time_point since) {
  const auto deadline = Clock::now() + kReconnectBound + 10s;
  for (;;) {
    put_entries(conn, {{"/torm-schema/qx/" + name, stored_table(name)}});
    const auto rewrite_at = Clock::now() + 1s;
    while (Clock::now() < rewrite_at) {
      if (lists_table(session, name)) return Clock::now() - since;
      if (Clock::now() > deadline) {
        throw std::runtime_error(name + " never listed; the session is " +
                                 debug_string(status(session)));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class EnsembleSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = krul::testing::ZkEnsemble::start(3);
    if (!started) {
      setup_error_ = started.error();
      return;
    }
    ensemble_ = std::move(*started);
  }
  static void TearDownTestSuite() { ensemble_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ensemble_) << setup_error_;
    static int counter = 0;
    chroot_ = "/ensemble-test-" + std::to_string(++counter);
    put_entries(ensemble_->connection_string(), cluster_entries(chroot_, node_));
  }

  // Members a test killed are brought back for the next one.
  void TearDown() override {
    if (ensemble_) {
      auto revived = ensemble_->revive();
      EXPECT_TRUE(revived) << revived.error();
    }
  }

  std::string conn_str() const { return ensemble_->connection_string(chroot_); }

  static inline std::unique_ptr<krul::testing::ZkEnsemble> ensemble_;
  static inline std::string setup_error_;
  RangeNode node_;
  std::string chroot_;
};

TEST_F(EnsembleSessionTest, LeaderLossIsSurvivedEveryTime) {
  CommandSender session = start_session(conn_str());
  ASSERT_EQ(status(session), SessionState::connected());
  ASSERT_EQ(range_query(session), "7");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t leader = ensemble_->leader();
    ASSERT_LT(leader, ensemble_->size());
    const auto killed_at = Clock::now();
    ensemble_->member(leader).kill();

    const auto recovered =
        until_listed(session, conn_str(), "after" + std::to_string(round), killed_at);
    EXPECT_LT(recovered, kReconnectBound);
    std::cout << "[ recovery ] leader " << leader + 1 << " killed, session back after "
              << seconds(recovered) << " s\n";
    EXPECT_EQ(status(session), SessionState::connected());
    EXPECT_EQ(range_query(session), "7");

    auto restarted = ensemble_->member(leader).restart();
    ASSERT_TRUE(restarted) << restarted.error();
  }
}

TEST_F(EnsembleSessionTest, LostMajorityEndsTheSessionWithinTheBound) {
  CommandSender session = start_session(conn_str());
  ASSERT_EQ(status(session), SessionState::connected());

  const std::size_t leader = ensemble_->leader();
  ASSERT_LT(leader, ensemble_->size());
  const auto killed_at = Clock::now();
  ensemble_->member(leader).kill();
  ensemble_->member((leader + 1) % ensemble_->size()).kill();

  // The session keeps trying for the whole connect timeout, then fails.
  SessionState state = status(session);
  while (state == SessionState::connected()) {
    ASSERT_LT(Clock::now() - killed_at, kReconnectBound + 5s);
    std::this_thread::sleep_for(20ms);
    state = status(session);
  }
  const auto failed_after = Clock::now() - killed_at;
  std::cout << "[ failure  ] majority lost, session failed after " << seconds(failed_after)
            << " s\n";
  EXPECT_EQ(state.kind, SessionState::Kind::kFailed);
  EXPECT_TRUE(state.failure.starts_with("Coordinator service unreachable - ")) << state.failure;
  EXPECT_GE(failed_after, zk::kDefaultConnectTimeout);
  EXPECT_LT(failed_after, kReconnectBound + 2s);
  EXPECT_EQ(range_query(session), "Client error: Session ended (gracefully or not)");
}

TEST(StandaloneRestartTest, ServerRestartedWithinTheTimeoutKeepsTheSession) {
  auto started = krul::testing::ZkServer::start();
  ASSERT_TRUE(started) << started.error();
  krul::testing::ZkServer& server = **started;
  RangeNode node;
  const std::string chroot = "/restart";
  put_entries(server.connection_string(), cluster_entries(chroot, node));
  CommandSender session = start_session(server.connection_string(chroot));
  ASSERT_EQ(status(session), SessionState::connected());

  const auto stopped_at = Clock::now();
  auto restarted = server.restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const auto back = Clock::now() - stopped_at;
  ASSERT_LT(back, zk::kDefaultConnectTimeout) << "the server restarted too slowly to tell";

  const auto recovered =
      until_listed(session, server.connection_string(chroot), "after", stopped_at);
  std::cout << "[ recovery ] server back after " << seconds(back) << " s, session after "
            << seconds(recovered) << " s\n";
  EXPECT_EQ(status(session), SessionState::connected());
  EXPECT_EQ(range_query(session), "7");
}

}  // namespace
}  // namespace krul::engine
