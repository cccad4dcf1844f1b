/*
 * Passes row batches from reader coroutines on the runtime thread to a consumer that may run on
 * another. A reader reserves bytes with try_reserve, parks in wait_for_budget when it gets none,
 * and hands rows over through deliver; try_pull gives the bytes back and wakes parked readers. The
 * queue, byte counts, end state and waker are guarded by mutex_, while cut_ and the contents of
 * the slots belong to the runtime thread. So fail and close record the end under the lock, but
 * post cut to stop the readers.
 */
#include "stream/stream.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "stream/core.h"
#include "types/log.h"

namespace krul::stream {
namespace detail {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = log::kDriverTarget;

std::size_t batch_bytes_of(const SharedRows& batch) {
  return batch->len() * batch->rtype().row_size();
}
}  // namespace

// live_ starts at the partition count, so a core without partitions is ended from the start.
// slots_ and live_ read the member, not the moved-from argument, so partitions_ must be declared
// before them.
Core::Core(asio::any_io_executor executor, RowType rtype, std::vector<Partition> partitions,
           Limits limits)
    : executor_(std::move(executor)),
      rtype_(std::move(rtype)),
      partitions_(std::move(partitions)),
      limits_(limits),
      slots_(partitions_.size()),
      live_(partitions_.size()) {}

void Core::set_connection(std::size_t i, std::shared_ptr<engine::NodeConnection> conn) {
  slots_[i].conn = std::move(conn);
  // Cut off while it connected: the connection goes at once.
  if (cut_ && slots_[i].conn) engine::close_connection(*slots_[i].conn);
}

// Requires mutex_ held. The inner min keeps the unsigned subtraction from wrapping when one
// oversized row has pushed used_ past the budget.
bool Core::budget_free_locked() const {
  const std::size_t row = std::max<std::size_t>(rtype_.row_size(), 1);
  return used_ == 0 || limits_.buffer_bytes - std::min(used_, limits_.buffer_bytes) >= row;
}

// Grants whole rows only; 0 means the reader has to wait. With a budget of 100, rows of 30, used_
// at 30 and want at 80, 70 bytes are free and 60 are granted.
std::size_t Core::try_reserve(std::size_t want) {
  const std::size_t row = std::max<std::size_t>(rtype_.row_size(), 1);
  std::lock_guard lock(mutex_);
  const std::size_t free = limits_.buffer_bytes - std::min(used_, limits_.buffer_bytes);
  std::size_t granted = std::min(want, free) / row * row;
  // A row of 150 under a budget of 100 would otherwise never be granted. It gets in only when
  // nothing else is held.
  if (granted == 0 && used_ == 0 && want >= row) granted = row;
  used_ += granted;
  peak_ = std::max(peak_, used_);
  return granted;
}

void Core::release(std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
    wake = waiting_ > 0;
  }
  if (wake) wake_waiters();
}

void Core::wake_waiters() {
  asio::post(executor_, [self = shared_from_this()] {
    for (Slot& s : self->slots_) {
      if (s.budget_wait != nullptr) s.budget_wait->cancel();
    }
  });
}

// Returning reserves nothing: several readers may wake for the same room, so the caller has to
// try_reserve again.
asio::awaitable<void> Core::wait_for_budget(std::size_t reader) {
  Slot& slot = slots_[reader];
  // Out of time before the consumer held the reader back.
  if (slot.limit && std::chrono::steady_clock::now() >= slot.due) {
    time_out(reader);
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    if (budget_free_locked() || closed_ || error_) co_return;
    // Counted under the same lock as the check, so any later release or pull sees a waiter and
    // posts a wake-up.
    ++waiting_;
  }
  // A release between the look above and this wait posts its wake-up, which
  // runs on this thread only once the wait below has begun.
  asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
  const auto held_back = std::chrono::steady_clock::now();
  slot.budget_wait = &timer;
  // The timer never expires by itself; wake_waiters or cut ends the wait. The error arrives as a
  // value rather than an exception, so the cleanup below still runs.
  co_await timer.async_wait(kAsTuple);
  slot.budget_wait = nullptr;
  // The wait was the consumer's: it does not count against the time limit.
  if (slot.limit) {
    // A reader due at second 10 and held back from 4 to 7 is now due at 13. Arming again is needed
    // because limit_reached does nothing while budget_wait is set.
    slot.due += std::chrono::steady_clock::now() - held_back;
    arm_limit(reader);
  }
  std::lock_guard lock(mutex_);
  --waiting_;
}

void Core::deliver(SharedRows batch, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  if (closed_ || error_) {
    // The rows are dropped, so their reservation is returned here; a queued batch stays counted
    // until try_pull.
    used_ -= std::min(bytes, used_);
    return;
  }
  queue_.push_back(std::move(batch));
  notify(lock);
}

// Call once per reader, since live_ is decremented unconditionally. Batches still queued are
// pulled before the consumer sees End.
void Core::finish_reader(std::size_t i) {
  slots_[i].finished = true;
  slots_[i].conn.reset();
  if (slots_[i].limit) slots_[i].limit->cancel();
  std::unique_lock lock(mutex_);
  --live_;
  notify(lock);
}

void Core::start_limit(std::size_t i) {
  if (!limits_.deadline) return;
  slots_[i].due = *limits_.deadline;
  slots_[i].limit.emplace(executor_);
  arm_limit(i);
}

void Core::arm_limit(std::size_t i) {
  Slot& s = slots_[i];
  if (s.finished || cut_) return;
  // Setting the instant cancels the wait before: its completion is ignored.
  s.limit->expires_at(s.due);
  s.limit->async_wait([self = shared_from_this(), i](const asio::error_code& ec) {
    if (!ec) self->limit_reached(i);
  });
}

void Core::limit_reached(std::size_t i) {
  const Slot& s = slots_[i];
  if (s.finished || cut_ || s.budget_wait != nullptr) return;
  // A completion already queued when the due time moved still reports success, so the clock
  // decides.
  if (std::chrono::steady_clock::now() < s.due) {
    arm_limit(i);
    return;
  }
  time_out(i);
}

void Core::time_out(std::size_t i) {
  log::debug(kTarget, "Range query stream from {} ran out of time", partitions_[i].node);
  fail(engine::RequestErrorKind::kTimedOut);
}

bool Core::ended() const {
  std::lock_guard lock(mutex_);
  return closed_ || error_.has_value();
}

void Core::fail(engine::RequestError error) {
  // Declared outside the locked scope so the batches are freed after mutex_ is released.
  std::deque<SharedRows> dropped;
  {
    std::unique_lock lock(mutex_);
    if (closed_ || error_) return;
    error_.emplace(std::move(error));
    dropped.swap(queue_);
    notify(lock);
  }
  // Without partitions there is nothing to cut, and Stream::empty supplies no executor to post to.
  if (!slots_.empty()) asio::post(executor_, [self = shared_from_this()] { self->cut(); });
}

// Takes effect even after an error: try_pull tests closed_ first, so pulls then give End.
void Core::close() {
  std::deque<SharedRows> dropped;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    notify(lock);
  }
  if (!slots_.empty()) asio::post(executor_, [self = shared_from_this()] { self->cut(); });
}

void Core::cut() {
  // Stays set so that a connection arriving later is closed by set_connection and no time limit is
  // armed again.
  cut_ = true;
  for (Slot& s : slots_) {
    if (s.finished) continue;
    s.signal.emit(asio::cancellation_type::terminal);
    if (s.conn) engine::close_connection(*s.conn);
    if (s.budget_wait != nullptr) s.budget_wait->cancel();
    if (s.limit) s.limit->cancel();
  }
}

// Requires mutex_ held. These are exactly the cases in which try_pull returns an item, so the two
// must change together.
bool Core::ready_locked() const { return closed_ || error_ || !queue_.empty() || live_ == 0; }

// Releases the caller's lock when there is something to report, so guarded state must not be
// touched afterwards. The waker is moved out to run at most once, and runs unlocked so that it can
// call back into the core.
void Core::notify(std::unique_lock<std::mutex>& lock) {
  if (!ready_locked()) return;
  std::function<void()> waker = std::move(waker_);
  waker_ = nullptr;
  lock.unlock();
  ready_.notify_all();
  if (waker) waker();
}

std::optional<Item> Core::try_pull() {
  SharedRows batch;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Item(End{});
    if (error_) return Item(*error_);
    if (queue_.empty()) {
      if (live_ == 0) return Item(End{});
      return std::nullopt;
    }
    batch = std::move(queue_.front());
    queue_.pop_front();
    used_ -= std::min(batch_bytes_of(batch), used_);
    wake = waiting_ > 0;
  }
  if (wake) wake_waiters();
  return Item(std::move(batch));
}

bool Core::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ready_.wait_for(lock, timeout, [&] { return ready_locked(); });
}

bool Core::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  // Checked and stored under one lock, so an item cannot slip in between unnoticed.
  if (ready_locked()) return false;
  waker_ = std::move(waker);
  return true;
}

bool Core::clear_waker() {
  // Declared before the lock, so the waker's captures are destroyed after mutex_ is released.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(waker_);
  waker_ = nullptr;
  return static_cast<bool>(dropped);
}

std::size_t Core::buffered() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t Core::peak_buffered() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace detail

std::shared_ptr<Stream> Stream::open(asio::io_context& io, RowType rtype,
                                     std::vector<Partition> partitions, Limits limits) {
  auto core = std::make_shared<detail::Core>(io.get_executor(), std::move(rtype),
                                             std::move(partitions), limits);
  for (std::size_t i = 0; i < core->readers(); ++i) {
    // The completion holds the core, and with it the signal behind the
    // slot, as long as the reader runs. read_node catches what it throws.
    asio::co_spawn(io, detail::read_node(core, i),
                   asio::bind_cancellation_slot(core->slot(i), [core](std::exception_ptr) {}));
  }
  return std::shared_ptr<Stream>(new Stream(std::move(core)));
}

std::shared_ptr<Stream> Stream::empty(RowType rtype) {
  auto core = std::make_shared<detail::Core>(asio::any_io_executor(), std::move(rtype),
                                             std::vector<Partition>{}, Limits{});
  return std::shared_ptr<Stream>(new Stream(std::move(core)));
}

// The core holds the readers' connections and signals, which belong to the
// runtime thread: the last hold on it is let go there.
Stream::~Stream() {
  close();
  if (core_->readers() > 0) {
    // Copied out first because the lambda's capture empties core_.
    asio::any_io_executor executor = core_->executor();
    asio::post(executor, [core = std::move(core_)]() mutable { core.reset(); });
  }
}

const RowType& Stream::row_type() const { return core_->rtype(); }
std::optional<Item> Stream::try_pull() { return core_->try_pull(); }
bool Stream::wait_ready(std::chrono::milliseconds timeout) { return core_->wait_ready(timeout); }
bool Stream::set_waker(std::function<void()> waker) { return core_->set_waker(std::move(waker)); }
bool Stream::clear_waker() { return core_->clear_waker(); }
void Stream::fail(engine::RequestError error) { core_->fail(std::move(error)); }
void Stream::close() { core_->close(); }
std::size_t Stream::buffered() const { return core_->buffered(); }
std::size_t Stream::peak_buffered() const { return core_->peak_buffered(); }

}  // namespace krul::stream
