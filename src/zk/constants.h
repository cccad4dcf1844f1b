// zk/constants.h
//
// Wire values of ZooKeeper's client protocol and the client's own limits and
// defaults. No logic lives here.
#pragma once

#include <chrono>
#include <cstdint>

namespace krul::zk {

using Xid = std::int32_t;

// Reserved xids: the server uses them for frames that answer no request.
inline constexpr Xid kWatchXid = -1;
inline constexpr Xid kPingXid = -2;

enum class OpCode : std::int32_t {
  Create = 1,
  Delete = 2,
  GetData = 4,
  SetData = 5,
  GetChildren = 8,
  Ping = 11,
  AddWatch = 106,
  CloseSession = -11,
};

// Modes of the add-watch request.
enum class AddWatchMode : std::int32_t {
  Persistent = 0,
  PersistentRecursive = 1,
};

// Event types and session states of a watch notification. Values the client
// does not know are kept as they arrive.
enum class EventType : std::int32_t {
  None = -1,
  NodeCreated = 1,
  NodeDeleted = 2,
  NodeDataChanged = 3,
  NodeChildrenChanged = 4,
  DataWatchRemoved = 5,
  ChildWatchRemoved = 6,
  PersistentWatchRemoved = 7,
};

enum class KeeperState : std::int32_t {
  Disconnected = 0,
  SyncConnected = 3,
  AuthFailed = 4,
  ConnectedReadOnly = 5,
  SaslAuthenticated = 6,
  Closed = 7,
  Expired = -112,
};

inline constexpr std::int32_t kProtocolVersion = 0;
inline constexpr std::int32_t kCreatePersistent = 0;  // create flags
inline constexpr std::int32_t kAnyVersion = -1;
inline constexpr std::int32_t kPermsAll = 31;  // read, write, create, delete, admin

// Frames above this size are refused; the server's own default limit is just
// under 1 MiB, so anything larger is corruption, not data.
inline constexpr std::uint32_t kMaxFrameSize = 16u * 1024 * 1024;

inline constexpr std::chrono::milliseconds kDefaultSessionTimeout{10'000};
// Time allowed to one server of the connection string for the TCP connect and
// the session handshake together.
inline constexpr std::chrono::milliseconds kDefaultConnectAttemptTimeout{2'000};
// Time close() waits for the server to confirm the end of the session.
inline constexpr std::chrono::milliseconds kCloseTimeout{1'000};

inline constexpr std::uint16_t kDefaultPort = 2181;

}  // namespace krul::zk
