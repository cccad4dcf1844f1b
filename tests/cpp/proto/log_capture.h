// proto/log_capture.h
//
// The process logger's lines written while a LogCapture lives, with the
// protocol reader's target let through at warn level.
#pragma once

#include <string>

#include "proto/constants.h"
#include "support/log_lines.h"

namespace krul::proto::testing {

class LogCapture : public krul::testing::LogCapture {
 public:
  LogCapture() : krul::testing::LogCapture(std::string(kLogTarget) + "=warn") {}
};

}  // namespace krul::proto::testing
