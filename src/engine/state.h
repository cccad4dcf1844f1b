// engine/state.h
//
// The session state that the task reports to Status, and its debugging form
// used in the log line that ends the main loop.
#pragma once

#include <string>

namespace krul::engine {

struct SessionState {
  enum class Kind { kConnected, kDisconnected, kFailed, kStopped };
  Kind kind = Kind::kDisconnected;
  std::string failure;  // the display of the report that ended the session; kFailed only

  [[nodiscard]] static SessionState connected() { return {Kind::kConnected, {}}; }
  [[nodiscard]] static SessionState disconnected() { return {Kind::kDisconnected, {}}; }
  [[nodiscard]] static SessionState failed(std::string text) {
    return {Kind::kFailed, std::move(text)};
  }
  [[nodiscard]] static SessionState stopped() { return {Kind::kStopped, {}}; }

  [[nodiscard]] bool is_final() const { return kind == Kind::kFailed || kind == Kind::kStopped; }
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// Connected, Disconnected, Stopped, or Failed("...") with the text escaped.
[[nodiscard]] std::string debug_string(const SessionState& state);

}  // namespace krul::engine
