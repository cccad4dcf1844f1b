#include "engine/state.h"

#include <fmt/format.h>

#include "engine/config.h"

namespace krul::engine {

std::string debug_string(const SessionState& state) {
  switch (state.kind) {
    case SessionState::Kind::kConnected:
      return "Connected";
    case SessionState::Kind::kDisconnected:
      return "Disconnected";
    case SessionState::Kind::kStopped:
      return "Stopped";
    case SessionState::Kind::kFailed:
      return fmt::format("Failed({})", debug_quoted(state.failure));
  }
  return {};
}

}  // namespace krul::engine
