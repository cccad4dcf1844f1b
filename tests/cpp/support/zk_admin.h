// support/zk_admin.h
//
// A client of its own on the test ZooKeeper through which a test writes the
// entries that the code under test reads. It runs on the test's io_context
// through run(), so each call has finished when it returns. Header-only, for
// tests that link the ZooKeeper client.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/run.h"
#include "zk/client.h"

namespace krul::testing {

class ZkAdmin {
 public:
  ZkAdmin(asio::io_context& io, std::string connection_string)
      : io_(io), client_(std::make_unique<zk::Client>(run(io, connect(connection_string)))) {}

  // Creates the entry, or overwrites its data when it exists.
  void put(std::string path, std::string data) {
    run(io_, [](zk::Client& c, std::string p, std::string d) -> asio::awaitable<void> {
      auto created = co_await c.create(p, d);
      if (!created) {
        EXPECT_EQ(created.error(), zk::Error::NodeExists) << p;
        auto set = co_await c.set_data(p, d);
        EXPECT_TRUE(set.has_value()) << p;
      }
    }(*client_, std::move(path), std::move(data)));
  }

  void remove(std::string path) {
    run(io_, [](zk::Client& c, std::string p) -> asio::awaitable<void> {
      auto removed = co_await c.remove(p);
      EXPECT_TRUE(removed.has_value()) << p;
    }(*client_, std::move(path)));
  }

  zk::Client& client() { return *client_; }

 private:
  static asio::awaitable<zk::Client> connect(std::string connection_string) {
    auto c = co_await zk::Client::connect(connection_string);
    if (!c) throw std::runtime_error("admin client: " + c.error().message());
    co_return std::move(*c);
  }

  asio::io_context& io_;
  std::unique_ptr<zk::Client> client_;
};

}  // namespace krul::testing
