// proto/timed_reader.h
//
// The idle-timed reader of a node connection: a 65536-byte read buffer over
// the connection's socket with a limit on the silence between two deliveries.
// A delivery moves the deadline to the moment of delivery plus the limit:
// the first one after a request always, later ones provided the bytes
// delivered since the deadline last moved come to at least
// kFloorBytesPerSecond for every second since then. A read that has to wait
// races the socket against a timer set to the deadline and fails with "idle
// timeout" when the timer wins. So the limit bounds silence, and a reply
// that trickles in below the floor rate (a byte now and then, never quite
// silent) fails as if silent once the limit has passed; it bounds neither
// the length of a whole reply nor a healthy stream's pauses shorter than
// the limit, which the bytes after them make up for.
//
// Reads that the buffer can serve never wait. A large read takes the buffered
// bytes first and then goes straight from the socket into the caller's
// memory, so reply rows land in their final buffer without a second copy.
//
// The limit is kept by one timer per reader, armed to the deadline and left
// running across reads: when it fires before the deadline (which deliveries
// have moved), it is armed again; when it fires past the deadline while a
// read waits, it cancels that read, which then fails with "idle timeout".
// So a waiting read is one socket operation, not a race of two.
//
// Errors are the reader's own causes, without protocol context: "early eof"
// (GenericError::kEarlyEof), "idle timeout" (GenericError::kTimedOut) or the
// operating system's error. Not thread-safe; one read at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "proto/errors.h"
#include "types/report.h"

namespace krul::proto {

// The floor rate of a reply. Any node a session can use delivers a thousand
// times this on the slowest link it could sit behind (a congested 10 Mbit/s
// path moves over 1 MB/s); a node that sends less is stuck or hostile, and
// its reply fails once the idle limit has passed.
inline constexpr std::uint64_t kFloorBytesPerSecond = 1024;

class TimedReader {
 public:
  using Clock = std::chrono::steady_clock;

  // The deadline starts at now + limit. The socket must outlive the reader;
  // it is switched to non-blocking mode so that reads can first take what
  // has already arrived.
  TimedReader(asio::ip::tcp::socket& socket, Clock::duration limit);

  TimedReader(const TimedReader&) = delete;
  TimedReader& operator=(const TimedReader&) = delete;

  // Reads exactly dst.size() bytes.
  [[nodiscard]] asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> dst);
  // Takes exactly dst.size() bytes when that many are buffered: true; else
  // takes nothing. Lets a small field be read without an awaitable.
  [[nodiscard]] bool take_exact(std::span<std::uint8_t> dst);
  // Discards exactly n buffered bytes when that many are buffered: true;
  // else discards nothing.
  [[nodiscard]] bool take_skip(std::size_t n);

  // Delivers between 1 and dst.size() bytes: buffered bytes when there are
  // any, else what the socket has, straight into dst. For bulk data whose
  // destination is known, so that none of it passes through the buffer.
  // REQUIRES: !dst.empty().
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst);

  // Reads and discards exactly n bytes.
  [[nodiscard]] asio::awaitable<Result<void>> skip(std::uint64_t n);

  // Starts a new idle period at now + limit. Called when a request has been
  // written, so that the time a connection sat unused between exchanges does
  // not count against the reply. The next read that finds the buffer empty
  // then waits for the socket at once: a reply cannot have come yet, and
  // looking first would cost a system call that finds nothing.
  void restart_deadline() {
    move_deadline(Clock::now());
    awaiting_reply_ = true;
    first_delivery_ = true;
  }

  // Cancels the idle timer for good, for a connection being closed: nothing
  // of it may keep the executor busy until the deadline.
  void close();

  [[nodiscard]] Clock::duration limit() const { return limit_; }
  [[nodiscard]] Clock::time_point deadline() const { return deadline_; }
  // Bytes received but not yet handed out.
  [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }

 private:
  // Receives at least one byte from the socket into dst, waiting at most
  // until the deadline.
  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> dst);
  std::size_t take_buffered(std::span<std::uint8_t> dst);
  // Counts `n` bytes delivered at `now`; moves the deadline when they keep
  // the floor rate since it last moved.
  void delivered(std::size_t n, Clock::time_point now);
  void move_deadline(Clock::time_point now) {
    deadline_ = now + limit_;
    moved_at_ = now;
    bytes_since_move_ = 0;
  }
  // Arms the timer to the deadline unless it is already running.
  void arm_timer();
  void on_timer();

  // Outlives the reader in the timer's handler, which must not touch a
  // destroyed reader (its completion may already be queued when it goes).
  struct Alive {};

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  bool timer_armed_ = false;
  bool waiting_ = false;         // a read is waiting for the socket
  bool timed_out_ = false;       // the timer cancelled the waiting read
  bool awaiting_reply_ = false;  // nothing received since a request was written
  bool closed_ = false;          // close() was called: the timer stays off
  bool first_delivery_ = true;   // nothing delivered since the deadline restarted
  Clock::duration limit_;
  Clock::time_point deadline_;
  Clock::time_point moved_at_;          // when the deadline last moved
  std::uint64_t bytes_since_move_ = 0;  // delivered since then
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0;  // first unread byte in buf_
  std::size_t end_ = 0;    // one past the last received byte in buf_
  int reads_since_yield_ = 0;
};

[[nodiscard]] Report early_eof(Where where = Where::current());
[[nodiscard]] Report idle_timeout(Where where = Where::current());

}  // namespace krul::proto
