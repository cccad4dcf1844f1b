// types/log.h
//
// The one process-wide logger. Until it is installed every record is
// discarded at the cost of one relaxed atomic load. Installation happens once
// per process (from Python's set_log_level or from the C interface) and can
// never be undone or repeated; a second installer gets an error value.
//
// Records carry a target, a module path such as "krul_driver::v1"; the filter
// read from KRUL_LOG holds a default level and target directives
// ("krul_driver::v1::coordinator=debug"), each applying to its target and to
// every target below it. KRUL_LOG_STYLE chooses colour: "always", "never",
// anything else automatic. Thread-safe: records may come from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/report.h"

namespace krul::log {

// Ordered from least to most detailed; a record is written when its level is
// at most the level in force for its target.
enum class Level : int { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

enum class InstallError { kAlreadyInstalled = 0 };
constexpr std::string_view error_set(InstallError) { return "InstallError"; }

inline constexpr std::string_view kAlreadyInstalledText =
    "a process logger is already installed; it cannot be replaced or reconfigured";

// The filter and colour settings as read from the environment.
struct Config {
  struct Directive {
    std::string target;  // empty for the default directive
    Level level;
  };
  std::vector<Directive> directives;  // target directives, in the order given
  std::optional<Level> default_level;
  enum class Color { kAuto, kAlways, kNever } color = Color::kAuto;
};

// Parses a filter ("info", "krul_driver::v1=debug,warn", ...) and a style.
// Unknown level names and empty directives are ignored, as a logging filter
// read from the environment must never stop a program.
[[nodiscard]] Config parse_config(std::string_view filter, std::string_view style);

// The configuration KRUL_LOG and KRUL_LOG_STYLE describe (parse_config of
// their values; an unset variable reads as empty). Installs nothing.
[[nodiscard]] Config config_from_env();

// Installs the logger of config_from_env() with its default level set to
// `default_level` (replacing a bare level from KRUL_LOG; target directives
// stay in force), writing to standard error.
[[nodiscard]] Result<void> install_from_env(Level default_level);

// Installs a logger built from `config`, writing to standard error.
[[nodiscard]] Result<void> install(const Config& config);

// The level in force for each target under a configuration: the directive
// with the longest target that equals the record's target or is a "::"-bounded
// prefix of it, else the default level (error when none is given).
class Filter {
 public:
  explicit Filter(const Config& config);
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] Level max_level() const;

 private:
  std::vector<Config::Directive> directives_;  // longest target first
  Level default_level_;
};

[[nodiscard]] bool installed();

namespace detail {
extern std::atomic<int> g_max_level;  // most detailed level of any directive
[[nodiscard]] bool target_enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view text);
}  // namespace detail

[[nodiscard]] inline bool enabled(std::string_view target, Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::target_enabled(target, level);
}

template <class... Args>
void record(std::string_view target, Level level, fmt::format_string<Args...> fmt, Args&&... args) {
  if (!enabled(target, level)) return;
  detail::write(target, level, fmt::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  record(target, Level::kError, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  record(target, Level::kWarn, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  record(target, Level::kInfo, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  record(target, Level::kDebug, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  record(target, Level::kTrace, fmt, std::forward<Args>(args)...);
}

}  // namespace krul::log
