// engine/coordinator.h
//
// The session's view of the coordinator: the cluster size in "/node-count",
// the live nodes under "/halvorin-nodes" and the table schemas under
// "/torm-schema/qx", read, watched and (for tables) written. Every failure is
// a Report in the coordination error set over the ZooKeeper client's error;
// the loads log their failures under krul_driver::v1::coordinator.
//
// Threading: used only by its session task, on the runtime's one thread.
// Releasing a Coordinator releases its watches and closes its ZooKeeper
// session.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/node.h"
#include "schema/schema.h"
#include "types/report.h"
#include "zk/client.h"

namespace krul::engine {

inline constexpr std::string_view kNodeCountPath = "/node-count";
inline constexpr std::string_view kNodesPath = "/halvorin-nodes";
inline constexpr std::string_view kSchemasPath = "/torm-schema/qx";

enum class ClusterChange { kSizeChange, kNodeUpDown };

// "+4" and "04" read as 4; anything but an optional "+" and decimal digits
// fitting 64 bits is not a size.
[[nodiscard]] std::optional<std::uint64_t> parse_cluster_size(std::string_view text);
// "node-" followed by a signed 32-bit decimal; the id keeps the bit pattern.
[[nodiscard]] std::optional<std::uint32_t> parse_node_name(std::string_view name);

class Coordinator {
 public:
  // Opens a ZooKeeper session on `conn_str`; a failure is
  // CoordinatorUnreachable over the client's error.
  [[nodiscard]] static asio::awaitable<Result<Coordinator>> connect(std::string conn_str);

  Coordinator(Coordinator&&) noexcept = default;
  Coordinator& operator=(Coordinator&&) noexcept = default;
  ~Coordinator();

  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> load_cluster_size();
  // Sorted byte-wise by entry name; the entries are read concurrently.
  [[nodiscard]] asio::awaitable<Result<std::vector<Node>>> load_nodes();
  // In the order the coordinator lists the tables; read concurrently.
  [[nodiscard]] asio::awaitable<Result<std::vector<schema::Schema>>> load_schemas();

  // A persistent watch on the size, persistent-recursive ones on the nodes
  // and the tables. A failure is reported like a failed connect.
  [[nodiscard]] asio::awaitable<Result<void>> install_watches();

  // The next notification of the size or nodes watch: the size watch is
  // examined first at the first check of a wait, then the two alternate.
  // Never completes while both watches have ended.
  [[nodiscard]] asio::awaitable<ClusterChange> next_cluster_change();
  // A notification already buffered, size watch first, taken without
  // waiting.
  [[nodiscard]] std::optional<ClusterChange> poll_cluster_change();
  [[nodiscard]] bool poll_schema_change();
  // The next notification of the schema watch; never completes once it has
  // ended.
  [[nodiscard]] asio::awaitable<void> next_schema_change();

  // True when created, false when the table's entry already exists.
  [[nodiscard]] asio::awaitable<Result<bool>> create_schema(const schema::Schema& schema);
  // True when deleted, false when there was no such entry.
  [[nodiscard]] asio::awaitable<Result<bool>> delete_schema(std::string_view table);

 private:
  explicit Coordinator(std::shared_ptr<zk::Client> client) : client_(std::move(client)) {}

  // Takes a buffered notification, looking at the size watch first or second.
  [[nodiscard]] std::optional<ClusterChange> check_watches(bool size_first);

  // Shared with reads still running when a load has already failed.
  std::shared_ptr<zk::Client> client_;
  zk::Watch size_watch_;
  zk::Watch nodes_watch_;
  zk::Watch schema_watch_;
};

}  // namespace krul::engine
