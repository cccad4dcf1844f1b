// engine/runtime.h
//
// The shared runtime: one asio::io_context run by one worker thread, created
// on first use (thread-safe, once) and deliberately never destroyed, so that
// session tasks and their sockets may outlive every Python object. If the
// creation fails, every later call fails the same way.
#pragma once

#include <asio/io_context.hpp>

#include "types/report.h"

namespace krul::engine {

enum class RuntimeError { kCreationFailed = 0 };
constexpr std::string_view error_set(RuntimeError) { return "RuntimeError"; }

[[nodiscard]] Result<asio::io_context*> shared_runtime();

// True on the shared runtime's worker thread.
[[nodiscard]] bool on_runtime_thread();

}  // namespace krul::engine
