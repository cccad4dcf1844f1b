// zk/error.h
//
// Errors of the ZooKeeper client as std::error_code values of the category
// "zookeeper". Codes the server sends keep ZooKeeper's numeric values, so a
// reply's error field converts without a table; the client's own conditions
// (a closed client, an ended watch) take positive values the server never
// uses. Callers compare against the enum (`ec == zk::Error::NoNode`), never
// against message texts.
#pragma once

#include <exception>
#include <expected>
#include <system_error>
#include <type_traits>

namespace krul::zk {

enum class Error : int {
  SystemError = -1,
  RuntimeInconsistency = -2,
  DataInconsistency = -3,
  ConnectionLoss = -4,
  MarshallingError = -5,
  Unimplemented = -6,
  OperationTimeout = -7,
  BadArguments = -8,
  UnknownSession = -12,
  NewConfigNoQuorum = -13,
  ReconfigInProgress = -14,
  ApiError = -100,
  NoNode = -101,
  NoAuth = -102,
  BadVersion = -103,
  NoChildrenForEphemerals = -108,
  NodeExists = -110,
  NotEmpty = -111,
  SessionExpired = -112,
  InvalidCallback = -113,
  InvalidAcl = -114,
  AuthFailed = -115,
  SessionMoved = -118,
  NotReadOnly = -119,
  EphemeralOnLocalSession = -120,
  NoWatcher = -121,
  RequestTimeout = -122,
  ReconfigDisabled = -123,
  SessionClosedRequireSaslAuth = -124,
  QuotaExceeded = -125,
  Throttled = -127,
  // The client's own.
  ClientClosed = 1,  // close() was called, or the session ended before the request
  WatchEnded = 2,    // the watch will deliver no further notification
};

[[nodiscard]] const std::error_category& zookeeper_category() noexcept;

[[nodiscard]] inline std::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), zookeeper_category()};
}

// An error code from a reply's error field; unknown values keep their number
// and read "unknown error {n}".
[[nodiscard]] inline std::error_code server_error(int code) noexcept {
  return {code, zookeeper_category()};
}

// The error an exception stands for, where one escapes an operation that
// reports failures as values: std::bad_alloc is errc::not_enough_memory, a
// std::system_error keeps its code, anything else is Error::SystemError.
[[nodiscard]] std::error_code error_from_exception(std::exception_ptr e) noexcept;

template <class T>
using Expected = std::expected<T, std::error_code>;

}  // namespace krul::zk

template <>
struct std::is_error_code_enum<krul::zk::Error> : std::true_type {};
