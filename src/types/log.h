// types/log.h
//
// The one process-wide logger. Until it is installed every record is
// discarded at the cost of one relaxed atomic load. It is installed once per
// process (from Python's set_log_level or from the C interface); a second
// installer gets an error value. Its default level may be set again later,
// and its records may be routed to a sink of the binding's instead of
// standard error.
//
// Records carry a target, a module path such as "krul_driver::v1"; the filter
// read from KRUL_LOG holds a default level and target directives
// ("krul_driver::v1::coordinator=debug"), each applying to its target and to
// every target below it. KRUL_LOG_STYLE chooses colour: "always", "never",
// anything else automatic.
//
// Threading: records may come from any thread, and making one never waits on
// anything outside the driver. Its text is formatted on the recording thread
// (cut at kMaxRecordBytes) and queued; the log thread, started with the
// logger, writes the queue out. When the queue holds kQueueRecords records or
// kQueueBytes bytes, later records are dropped and counted, and the log
// thread reports the count before the next record it writes. Standard error
// means a duplicate of fd 2 taken (close-on-exec) at installation, so a later
// close(2) cannot send log text to whatever file reuses the number.
//
// After fork() the child starts with an empty queue and a log thread of its
// own on its first record; records the parent had queued are the parent's.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/report.h"

namespace krul::log {

// The target of most of the driver's records; some parts log below it
// ("krul_driver::v1::coordinator").
inline constexpr std::string_view kDriverTarget = "krul_driver::v1";

// Ordered from least to most detailed; a record is written when its level is
// at most the level in force for its target.
enum class Level : int { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

enum class InstallError { kAlreadyInstalled = 0, kNotInstalled = 1 };
constexpr std::string_view error_set(InstallError) { return "InstallError"; }

inline constexpr std::string_view kAlreadyInstalledText =
    "a process logger is already installed; it cannot be replaced or reconfigured";

// A record's text beyond this many bytes is cut (at a character boundary) and
// ends in " ... (N bytes cut)".
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024;
// What the queue holds before records are dropped.
inline constexpr std::size_t kQueueRecords = 8192;
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;

// The target of the logger's own records (the dropped-records count).
inline constexpr std::string_view kLogTarget = "krul_driver::v1::log";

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

// Sets the installed logger's default level, the installation's target
// directives staying in force (as if it had been installed with this level).
// kNotInstalled when no logger is installed.
[[nodiscard]] Result<void> set_default_level(Level level);

// The level in force for each target under a configuration: the directive
// with the longest target that equals the record's target or is a "::"-bounded
// prefix of it, else the default level (error when none is given). Building
// and each look-up take time linear in the directives and the target's length
// respectively, whatever the number of directives.
class Filter {
 public:
  explicit Filter(const Config& config);
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] Level max_level() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Level, Hash, std::equal_to<>> directives_;  // last one wins
  Level default_level_;
  Level max_level_;
};

[[nodiscard]] bool installed();

// One record as the log thread hands it on.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kError;
  std::uint64_t session = 0;  // 0: made outside any session's scope
  std::string target;
  std::string text;
};

// Takes records in batches, in the order they were made, on the log thread.
// It may block (for instance on an interpreter lock): records made meanwhile
// wait in the queue or are dropped, their makers never wait.
using Sink = std::function<void(std::vector<Record>& batch)>;

// Routes records to `sink` from now on, or back to standard error when it is
// empty. Records already queued go where the route leads when they are
// written.
void set_sink(Sink sink);

// Waits until every record made before the call is written, for at most
// `limit`; false when that did not happen in time (or there is no log
// thread: it could not start).
bool flush(std::chrono::milliseconds limit);

// Takes a new duplicate of fd 2 as standard error's destination: for tests
// that redirect fd 2 while they capture it.
void reopen_stderr();

// Records dropped because the queue was full, since the process started.
[[nodiscard]] std::uint64_t dropped_records();

// Marks the records made on this thread while it lives as the session's
// (`id`, non-zero), restoring the previous mark when it ends.
class SessionScope {
 public:
  explicit SessionScope(std::uint64_t id);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  std::uint64_t previous_;
};

namespace detail {
extern std::atomic<int> g_max_level;  // most detailed level of any directive
[[nodiscard]] bool target_enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string text);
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
