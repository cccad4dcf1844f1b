#include "engine/reply_slot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace krul::engine::detail {

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC, the clock of a bitset wait's
// absolute timeout.
timespec to_timespec(std::chrono::steady_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return timespec{.tv_sec = static_cast<time_t>(secs.count()),
                  .tv_nsec = static_cast<long>(nanos.count())};
}

}  // namespace

bool DoneWord::wait(std::optional<std::chrono::steady_clock::time_point> until) {
  std::uint32_t seen = word_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kDone) return true;
    if (seen == kPending &&
        !word_.compare_exchange_strong(seen, kSleeper, std::memory_order_acq_rel)) {
      continue;  // `seen` is what the word holds now
    }
    timespec limit{};
    if (until) {
      if (std::chrono::steady_clock::now() >= *until) return done();
      limit = to_timespec(*until);
    }
    // Returns at once when the word is no longer kSleeper; EINTR and
    // spurious wake-ups loop. Errors other than a timeout are read again.
    const long rc = syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, kSleeper,
                            until ? &limit : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) return done();
    seen = word_.load(std::memory_order_acquire);
  }
}

void DoneWord::wake() {
  (void)syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace krul::engine::detail
