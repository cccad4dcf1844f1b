// types/report.h
//
// The error value of every fallible operation in the core. A Report is an
// ordered list of frames, outermost context first; each frame holds one error
// (its set, its kind within the set, its display text) and the source
// position where the frame was added. A failing operation creates a report
// with one frame; a caller that adds context puts a new frame in front.
//
// Reports are plain values: copyable, movable, safe to hand between threads
// once built. Callers ask "which kind?" through Frame::is, never by parsing
// the text.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace krul {

// An error set is an enum class E with a function found by argument-dependent
// lookup: `constexpr std::string_view error_set(E)` naming the set. That name
// and the enum value identify a frame's kind.
struct Frame {
  std::string_view set;  // static name of the error set, e.g. "ProtoError"
  int kind = 0;          // the enum value within the set
  std::string text;      // display text, message values filled in
  std::source_location where;

  template <class E>
  [[nodiscard]] bool is(E e) const {
    return set == error_set(e) && kind == static_cast<int>(e);
  }
};

class Report {
 public:
  // A report of one frame.
  template <class E>
  [[nodiscard]] static Report make(E e, std::string text,
                                   std::source_location where = std::source_location::current()) {
    Report r;
    r.frames_.push_back(Frame{error_set(e), static_cast<int>(e), std::move(text), where});
    return r;
  }

  // A one-frame report over an operating-system or library error code.
  [[nodiscard]] static Report from_error_code(
      const std::error_code& ec, std::source_location where = std::source_location::current());

  // Puts a new outermost frame in front of this report.
  template <class E>
  Report& context(E e, std::string text,
                  std::source_location where = std::source_location::current()) & {
    frames_.insert(frames_.begin(),
                   Frame{error_set(e), static_cast<int>(e), std::move(text), where});
    return *this;
  }
  template <class E>
  Report&& context(E e, std::string text,
                   std::source_location where = std::source_location::current()) && {
    context(e, std::move(text), where);
    return std::move(*this);
  }

  // Puts every frame of `outer` in front of this report's frames.
  Report& context(Report outer) &;
  Report&& context(Report outer) && {
    context(std::move(outer));
    return std::move(*this);
  }

  // REQUIRES: the report has at least one frame (every report made through
  // make or from_error_code has).
  [[nodiscard]] const Frame& outermost() const { return frames_.front(); }
  [[nodiscard]] const Frame& root_cause() const { return frames_.back(); }
  [[nodiscard]] const std::vector<Frame>& frames() const { return frames_; }

  // The only frame's text, or "{outermost} - {root cause}"; frames in between
  // are not shown.
  [[nodiscard]] std::string display() const;

  // Every frame's text with its source position, outermost first; for logs
  // and test failure messages.
  [[nodiscard]] std::string debug() const;

 private:
  std::vector<Frame> frames_;
};

template <class T>
using Result = std::expected<T, Report>;

// Frames made from std::error_code values. `kind` holds the code's value.
enum class SystemError {};
constexpr std::string_view error_set(SystemError) { return "SystemError"; }

// Errors of this library's own mechanics that have no richer set: texts such
// as "early eof" and "idle timeout" of the timed reader, UTF-8 decoding
// failures and violated preconditions reported as values.
enum class GenericError {
  kMessage = 0,       // a plain message
  kEarlyEof = 1,      // "early eof"
  kTimedOut = 2,      // "idle timeout"
  kInvalidUtf8 = 3,   // the UTF-8 decoder's message
  kInvalidInput = 4,  // a caller's precondition, reported instead of asserted
};
constexpr std::string_view error_set(GenericError) { return "GenericError"; }

[[nodiscard]] inline Report error_message(
    std::string text, std::source_location where = std::source_location::current()) {
  return Report::make(GenericError::kMessage, std::move(text), where);
}

}  // namespace krul
