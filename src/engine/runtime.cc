#include "engine/runtime.h"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "types/log.h"
#include "types/thread.h"

namespace krul::engine {
namespace {

thread_local bool t_on_runtime_thread = false;

struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

// The current process's runtime, null until made. The mutex is held across
// fork() (the at-fork handlers below), so a child never inherits it locked
// by a thread that does not exist there.
std::mutex g_mutex;
std::atomic<asio::io_context*> g_io{nullptr};  // written under g_mutex
std::atomic<std::uint64_t> g_generation{0};

void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
  // The parent's runtime has no thread here; leaving it allocated and
  // unreferenced keeps every descriptor it holds as it is.
  g_io.store(nullptr);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_mutex.unlock();
}

void serve(Runtime* rt) {
  t_on_runtime_thread = true;
  for (;;) {
    try {
      rt->io.run();
      return;
    } catch (const std::exception& e) {
      // A task must never throw; if one does, keep serving the others.
      log::error(log::kDriverTarget, "Runtime task failed: {}", e.what());
    }
  }
}

// REQUIRES: g_mutex held.
Result<asio::io_context*> create() {
  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    return std::unexpected(Report::make(RuntimeError::kCreationFailed,
                                        fmt::format("cannot create the runtime: {}", e.what())));
  }
  Runtime* raw = rt.get();
  auto worker = start_thread([raw] { serve(raw); });
  if (!worker) {
    return std::unexpected(
        Report::make(RuntimeError::kThreadStartFailed,
                     fmt::format("cannot start the runtime thread: {}", worker.error().message())));
  }
  worker->detach();
  // Lives until the process exits.
  return &rt.release()->io;
}

}  // namespace

bool on_runtime_thread() { return t_on_runtime_thread; }

SessionExecutor<asio::io_context::executor_type> session_executor(asio::io_context& io) {
  static std::atomic<std::uint64_t> last{0};
  return {io.get_executor(), last.fetch_add(1, std::memory_order_relaxed) + 1};
}

std::uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

Result<asio::io_context*> shared_runtime() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  if (asio::io_context* io = g_io.load(std::memory_order_acquire)) return io;
  std::lock_guard lock(g_mutex);
  if (asio::io_context* io = g_io.load(std::memory_order_acquire)) return io;
  Result<asio::io_context*> made = create();
  if (made) g_io.store(*made, std::memory_order_release);
  return made;
}

}  // namespace krul::engine
