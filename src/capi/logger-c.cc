// The process logger, for C programs that do not load the Python module.
#include "capi/handles.h"

void krul_logger_init(void) noexcept {
  try {
    // Configured from the environment alone: no default level is forced.
    krul::Result<void> installed = krul::log::install(krul::log::config_from_env());
    // The logger already in place reports the refused one.
    if (!installed) krul::log::warn(krul::capi::kCoreTarget, "{}", installed.error().display());
  } catch (...) {
  }
}
