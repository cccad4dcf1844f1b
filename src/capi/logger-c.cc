// The process logger, for C programs that do not load the Python module.
#include <cstdlib>

#include "capi/handles.h"

void krul_logger_init(void) noexcept {
  try {
    const char* filter = std::getenv("KRUL_LOG");
    const char* style = std::getenv("KRUL_LOG_STYLE");
    krul::Result<void> installed = krul::log::install(
        krul::log::parse_config(filter != nullptr ? filter : "", style != nullptr ? style : ""));
    // The logger already in place reports the refused one.
    if (!installed) krul::log::warn(krul::capi::kCoreTarget, "{}", installed.error().display());
  } catch (...) {
  }
}
