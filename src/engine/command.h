// engine/command.h
//
// The commands a handle sends to its session task. Every command except Stop
// carries the sending end of its own reply slot, which the task fills exactly
// once (in the main loop or in the drain phase).
#pragma once

#include <string>
#include <variant>

#include "engine/reply_slot.h"
#include "engine/state.h"

namespace krul::engine {

struct StatusCommand {
  ReplySender<SessionState> reply;
};

struct StopCommand {};

// Stop comes first: the channel default-constructs a value for its error completions.
using Command = std::variant<StopCommand, StatusCommand>;

// Status(Sender { inner: .. }), Stop: the form written after "Main loop event: ".
[[nodiscard]] std::string debug_string(const Command& command);

}  // namespace krul::engine
