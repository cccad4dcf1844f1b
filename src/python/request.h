// python/request.h
//
// The request pattern every SessionHandle method shares: build one command
// with a fresh reply slot, send it on the session's command channel, wait for
// the one reply (blocking with the interpreter lock released, or as an
// awaitable), and turn the reply into a Python value.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/session.h"
#include "python/coroutine.h"
#include "python/errors.h"

namespace krul::py {

inline constexpr std::string_view kCmdChannelClosed = "cmd channel shouldn't be closed";
inline constexpr std::string_view kResultSlotClosed = "result oneshot channel shouldn't be closed";
inline constexpr std::string_view kStatusSlotClosed = "status oneshot channel shouldn't be closed";

// Obtains the shared runtime, creating it on first use; a failure raises the
// internal fault and yields false.
[[nodiscard]] bool ensure_runtime();

// The engine side of a handle, reachable from its Python object.
[[nodiscard]] const engine::CommandSender* handle_sender(PyObject* handle);

// Sends `command` and blocks until its reply, with the interpreter lock
// released. A missing reply raises the internal fault and yields nullopt.
template <class T>
[[nodiscard]] std::optional<T> request_blocking(const engine::CommandSender& sender,
                                                engine::Command command,
                                                engine::ReplyReceiver<T>& receiver,
                                                std::string_view closed_message) {
  auto sent = std::make_shared<std::promise<bool>>();
  std::future<bool> sent_future = sent->get_future();
  std::optional<T> reply;
  bool was_sent = false;
  {
    AllowThreads allow;
    sender.send(std::move(command), [sent](bool ok) { sent->set_value(ok); });
    reply = receiver.wait();
    was_sent = sent_future.get();
  }
  if (!reply) raise_internal_fault(was_sent ? closed_message : kCmdChannelClosed);
  return reply;
}

// Sends a command without a reply and returns once it is on the channel.
[[nodiscard]] bool send_blocking(const engine::CommandSender& sender, engine::Command command);

// The awaitable form of a request with a reply of type T.
//   prepare(handle sender, raw arguments, reply sender) converts the
//     arguments and builds the command; nullopt with a Python exception set
//     on a conversion failure.
//   convert(reply) makes the Python result (new reference) or raises.
template <class T, class Prepare, class Convert>
class RequestOp final : public HandleCallOp {
 public:
  RequestOp(PyObject* self, std::span<PyObject* const> args, Prepare prepare, Convert convert,
            std::string_view closed_message)
      : HandleCallOp(self, args),
        prepare_(std::move(prepare)),
        convert_(std::move(convert)),
        closed_message_(closed_message) {}

  bool start() override {
    const engine::CommandSender* sender = handle_sender(self_.get());
    if (sender == nullptr) return false;
    auto [reply, receiver] = engine::make_reply_slot<T>();
    std::vector<PyObject*> raw;
    for (const Ref& a : args_) raw.push_back(a.get());
    std::optional<engine::Command> command = prepare_(*sender, raw, std::move(reply));
    if (!command) return false;
    receiver_.emplace(std::move(receiver));
    sender->send(std::move(*command), [sent = sent_](bool ok) { sent->store(ok ? 1 : 2); });
    return true;
  }

  bool poll() override {
    return receiver_ && receiver_->poll() != engine::ReplyReceiver<T>::Poll::kPending;
  }

  bool set_wake(std::function<void()> wake) override {
    return receiver_ && receiver_->set_waker(std::move(wake));
  }

  PyObject* finish() override {
    if (receiver_->poll() != engine::ReplyReceiver<T>::Poll::kReady) {
      return raise_internal_fault(sent_->load() == 2 ? kCmdChannelClosed : closed_message_);
    }
    return convert_(receiver_->take());
  }

  bool discard() override { return receiver_ && receiver_->clear_waker(); }

 private:
  Prepare prepare_;
  Convert convert_;
  std::string_view closed_message_;
  std::optional<engine::ReplyReceiver<T>> receiver_;
  std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
};

template <class T, class Prepare, class Convert>
[[nodiscard]] PyObject* make_request_coroutine(const char* name, const char* qualname,
                                               PyObject* self, std::span<PyObject* const> args,
                                               Prepare prepare, Convert convert,
                                               std::string_view closed_message) {
  return make_coroutine(name, qualname,
                        std::make_unique<RequestOp<T, Prepare, Convert>>(
                            self, args, std::move(prepare), std::move(convert), closed_message));
}

// The awaitable form of a command without a reply (Stop): finishes with None
// once the command is on the channel.
[[nodiscard]] PyObject* make_send_coroutine(const char* name, const char* qualname, PyObject* self,
                                            engine::Command command);

}  // namespace krul::py
