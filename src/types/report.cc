/*
 * Builds reports from system error codes, joins the frames of two reports and renders them as
 * short or full text.
 */
#include "types/report.h"

#include <fmt/format.h>

namespace krul {

Report Report::from_error_code(const std::error_code& ec, std::source_location where) {
  Report r;
  r.frames_.push_back(Frame{error_set(SystemError{}), ec.value(), ec.message(), where});
  return r;
}

Report& Report::context(Report outer) & {
  // Inserting at the front keeps the outermost frame first: outer frames A, B put on a report
  // holding C give A, B, C, so root_cause() is still C.
  frames_.insert(frames_.begin(), std::make_move_iterator(outer.frames_.begin()),
                 std::make_move_iterator(outer.frames_.end()));
  return *this;
}

std::string Report::display() const {
  if (frames_.empty()) return {};
  if (frames_.size() == 1) return frames_.front().text;
  return fmt::format("{} - {}", frames_.front().text, frames_.back().text);
}

std::string Report::debug() const {
  std::string out;
  for (const Frame& f : frames_) {
    if (!out.empty()) out += '\n';
    fmt::format_to(std::back_inserter(out), "{} [{}:{}]", f.text, f.where.file_name(),
                   f.where.line());
  }
  return out;
}

}  // namespace krul
