/*
 * Turns filter text into per-target levels and holds the single process-wide sink. Configuration
 * flows from parse_config into a Filter, which install publishes together with the sink through
 * g_installed before raising g_max_level. A record passes the cheap g_max_level test first, then
 * target_enabled, then write; the last two read the published pointer without taking the install
 * mutex.
 */
#include "types/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace krul::log {
namespace {

// Matches a whole name in any letter case, so "WARN" and "Warning" both give kWarn; an empty
// string matches nothing.
std::optional<Level> parse_level(std::string_view s) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"off", Level::kOff},      {"error", Level::kError}, {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"info", Level::kInfo},   {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  };
  std::string lower(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Name& n : kNames) {
    if (n.name == lower) return n.level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Mapped case by case because spdlog numbers its levels the other way round, with trace the
// lowest.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kOff:
      break;
  }
  return spdlog::level::off;
}

// Filter and sink sit behind one pointer, so a reader sees both or neither.
struct Installed {
  Filter filter;
  std::unique_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> sink;
};

std::mutex g_install_mutex;
// Written once under g_install_mutex before g_max_level is raised, never
// changed or freed afterwards, so readers that saw the raised level may use it
// without a lock.
std::atomic<const Installed*> g_installed{nullptr};

}  // namespace

namespace detail {
// Starting at kOff makes enabled() reject even kError (1 <= 0 fails) before anything is installed.
std::atomic<int> g_max_level{static_cast<int>(Level::kOff)};

// The null test also covers a thread that sees the raised g_max_level, a relaxed store, before it
// sees the pointer; its record is dropped.
bool target_enabled(std::string_view target, Level level) {
  const Installed* inst = g_installed.load(std::memory_order_acquire);
  return inst != nullptr && level <= inst->filter.level_for(target);
}

void write(std::string_view target, Level level, std::string_view text) {
  const Installed* inst = g_installed.load(std::memory_order_acquire);
  if (inst == nullptr) return;
  // The message only views target and text, which is enough because the sink formats it before log
  // returns. The target takes the logger-name place, which %n prints.
  spdlog::details::log_msg msg(spdlog::source_loc{}, target, to_spdlog(level), text);
  inst->sink->log(msg);
}
}  // namespace detail

Config parse_config(std::string_view filter, std::string_view style) {
  Config config;
  while (!filter.empty()) {
    const std::size_t comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    // Splits at the first '=', so "a=b=debug" has the unknown level "b=debug" and is dropped.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level when it names one, else a target at the most
      // detailed level.
      if (auto level = parse_level(item)) {
        config.default_level = *level;
      } else {
        config.directives.push_back({std::string(item), Level::kTrace});
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    // Only this item is lost; the items after it are still parsed.
    if (!level) continue;
    // "=debug" acts like a bare "debug", and the last default given wins.
    if (target.empty()) {
      config.default_level = *level;
    } else {
      config.directives.push_back({std::string(target), *level});
    }
  }
  // Matched exactly, unlike level names: "Always" leaves the colour automatic.
  if (style == "always") {
    config.color = Config::Color::kAlways;
  } else if (style == "never") {
    config.color = Config::Color::kNever;
  }
  return config;
}

Filter::Filter(const Config& config)
    : default_level_(config.default_level.value_or(Level::kError)) {
  // Later directives for the same target win, so keep the last of each.
  std::vector<Config::Directive> unique;
  // Walking backwards meets the last directive for a target first: "a=info,b=warn,a=debug" keeps
  // a=debug and b=warn.
  for (auto it = config.directives.rbegin(); it != config.directives.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Config::Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // Longest first lets level_for stop at its first match. Two different targets of equal length
  // cannot both match a record, so their order does not matter.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Config::Directive& a, const Config::Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  directives_ = std::move(unique);
}

Level Filter::level_for(std::string_view target) const {
  // The "::" test keeps matches on module boundaries: "krul::v1" covers "krul::v1::x" but not
  // "krul::v10", where the remainder is "0".
  for (const Config::Directive& d : directives_) {
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
      return d.level;
    }
  }
  return default_level_;
}

// An upper bound on what level_for can return; anything lower in g_max_level would make enabled()
// discard wanted records.
Level Filter::max_level() const {
  Level max = default_level_;
  for (const Config::Directive& d : directives_) max = std::max(max, d.level);
  return max;
}

Result<void> install(const Config& config) {
  std::lock_guard lock(g_install_mutex);
  // Tested under the lock, so two racing installers cannot both find it null.
  if (g_installed.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(
        Report::make(InstallError::kAlreadyInstalled, std::string(kAlreadyInstalledText)));
  }
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (config.color == Config::Color::kAlways) mode = spdlog::color_mode::always;
  if (config.color == Config::Color::kNever) mode = spdlog::color_mode::never;
  auto sink = std::make_unique<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  // The literal Z in the pattern is true only because the formatter is set to UTC.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc));
  // Deliberately never freed: records may be written from any thread until
  // the process ends.
  auto* inst = new Installed{Filter(config), std::move(sink)};
  // The release store pairs with the acquire loads in target_enabled and write, so a thread that
  // sees the pointer also sees the finished filter and sink.
  g_installed.store(inst, std::memory_order_release);
  detail::g_max_level.store(static_cast<int>(inst->filter.max_level()), std::memory_order_relaxed);
  return {};
}

Config config_from_env() {
  const char* filter = std::getenv("KRUL_LOG");
  const char* style = std::getenv("KRUL_LOG_STYLE");
  // An unset variable comes back as null, which a string_view must not be built from.
  return parse_config(filter != nullptr ? filter : "", style != nullptr ? style : "");
}

Result<void> install_from_env(Level default_level) {
  Config config = config_from_env();
  config.default_level = default_level;
  return install(config);
}

bool installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

}  // namespace krul::log
