// support/log_lines.h
//
// What the process logger writes to standard error, line by line, for tests
// that check log messages. Each line comes back as "{level} {target}:
// {text}", without the timestamp and the level's padding.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "types/log.h"

namespace krul::testing {

// Splits captured standard error into log lines.
inline std::vector<std::string> log_lines(const std::string& captured) {
  std::istringstream in(captured);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string timestamp, level, rest;
    fields >> timestamp >> level >> std::ws;
    std::getline(fields, rest);
    out.push_back(level + " " + rest);
  }
  return out;
}

// Captures standard error while it lives. The first capture of a process
// installs the logger with `filter` (KRUL_LOG's form), writing without colour;
// later ones find it installed.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "") {
    if (!log::installed()) (void)log::install(log::parse_config(filter, "never"));
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture.
  std::vector<std::string> lines() {
    taken_ = true;
    return log_lines(::testing::internal::GetCapturedStderr());
  }

 private:
  bool taken_ = false;
};

}  // namespace krul::testing
