// proto/connection.h
//
// What the protocol needs of one node connection: the TCP socket (requests
// are written straight to it), the idle-timed reader over it, the request
// counter and the protocol version. The session engine opens the socket
// (name resolution, connect, no-delay) and builds its node connection on
// this value.
//
// A Connection is neither copyable nor movable because its reader refers to
// its socket; hold it by unique_ptr where it must move. It carries one
// exchange at a time and is used from one thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proto/constants.h"
#include "proto/timed_reader.h"

namespace krul::proto {

class Connection {
 public:
  // REQUIRES: socket is connected.
  Connection(asio::ip::tcp::socket socket, TimedReader::Clock::duration resp_timeout,
             ProtoVersion proto_version)
      : socket_(std::move(socket)), reader_(socket_, resp_timeout), proto_version_(proto_version) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] asio::ip::tcp::socket& socket() { return socket_; }
  [[nodiscard]] TimedReader& reader() { return reader_; }
  [[nodiscard]] ProtoVersion proto_version() const { return proto_version_; }

  // Advances the 128-bit counter and returns its new value, so the first
  // request of a connection carries 1. The counter only grows.
  [[nodiscard]] RequestId next_request_id() { return ++request_counter_; }
  [[nodiscard]] RequestId request_counter() const { return request_counter_; }

 private:
  asio::ip::tcp::socket socket_;
  TimedReader reader_;
  RequestId request_counter_ = 0;
  ProtoVersion proto_version_;
};

}  // namespace krul::proto
