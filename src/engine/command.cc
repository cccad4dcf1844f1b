#include "engine/command.h"

#include <type_traits>

namespace krul::engine {

std::string debug_string(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, StatusCommand>) {
          return "Status(Sender { inner: .. })";
        } else {
          return "Stop";
        }
      },
      command);
}

}  // namespace krul::engine
