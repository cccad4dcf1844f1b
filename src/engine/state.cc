/*
 * Picks the text by the state's kind; the failure text is read only for kFailed.
 */
#include "engine/state.h"

#include <fmt/format.h>

#include "types/debug_text.h"

namespace krul::engine {

std::string debug_string(const SessionState& state) {
  switch (state.kind) {
    case SessionState::Kind::kConnected:
      return "Connected";
    case SessionState::Kind::kDisconnected:
      return "Disconnected";
    case SessionState::Kind::kStopped:
      return "Stopped";
    case SessionState::Kind::kFailed: {
      std::string out = "Failed(";
      append_quoted(out, state.failure);
      return out + ")";
    }
  }
  // Reached only when kind holds none of the enumerators; the result is then empty.
  return {};
}

}  // namespace krul::engine
