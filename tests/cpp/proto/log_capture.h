// proto/log_capture.h
//
// Collects the process logger's lines written while a LogCapture lives. The
// logger is installed once per process, writing to standard error with the
// protocol reader's target at warn level; the capture redirects standard
// error and returns each line as "{level} {target}: {text}".
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "proto/constants.h"
#include "types/log.h"

namespace krul::proto::testing {

class LogCapture {
 public:
  LogCapture() {
    if (!log::installed()) {
      const std::string filter = std::string(kLogTarget) + "=warn";
      (void)log::install(log::parse_config(filter, "never"));
    }
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }

  // Ends the capture; each line without its timestamp and the level's padding.
  std::vector<std::string> lines() {
    taken_ = true;
    std::istringstream in(::testing::internal::GetCapturedStderr());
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

 private:
  bool taken_ = false;
};

}  // namespace krul::proto::testing
