#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "engine/runtime.h"
#include "python/classes.h"
#include "python/handle_requests.h"
#include "python/request.h"

namespace krul::py {
namespace {

struct HandleObject {
  PyObject_HEAD engine::CommandSender sender;
};

// The Stop awaitable: done once the command is in the channel.
class SendOp final : public AsyncOp {
 public:
  SendOp(PyObject* self, engine::Command command)
      : self_(Ref::borrow(self)), command_(std::move(command)) {}

  bool start() override {
    const engine::CommandSender* sender = handle_sender(self_.get());
    if (sender == nullptr) return false;
    sender->send(std::move(command_), [state = state_](bool ok) {
      std::function<void()> w;
      {
        std::lock_guard lock(state->mutex);
        state->sent = ok ? 1 : 2;
        w = std::move(state->wake);
        state->wake = nullptr;
      }
      if (w) w();
    });
    return true;
  }

  bool poll() override {
    std::lock_guard lock(state_->mutex);
    return state_->sent != 0;
  }

  bool set_wake(std::function<void()> wake) override {
    std::lock_guard lock(state_->mutex);
    if (state_->sent != 0) return false;
    state_->wake = std::move(wake);
    return true;
  }

  PyObject* finish() override {
    if (state_->sent == 2) return raise_internal_fault(kCmdChannelClosed);
    Py_RETURN_NONE;
  }

  bool discard() override {
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(state_->wake);
    state_->wake = nullptr;
    return static_cast<bool>(dropped);
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(self_.get());
    return 0;
  }
  void clear() override { self_ = Ref(); }

 private:
  struct State {
    std::mutex mutex;
    int sent = 0;  // 0 pending, 1 in the channel, 2 refused
    std::function<void()> wake;
  };
  Ref self_;
  engine::Command command_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

HandleObject* as_handle(PyObject* o) { return reinterpret_cast<HandleObject*>(o); }

std::optional<engine::SessionState> status_blocking(PyObject* self) {
  auto [reply, receiver] = engine::make_reply_slot<engine::SessionState>();
  return request_blocking(as_handle(self)->sender, engine::StatusCommand{std::move(reply)},
                          receiver, kStatusSlotClosed);
}

PyObject* status(PyObject* self, PyObject*) {
  if (!ensure_runtime()) return nullptr;
  std::optional<engine::SessionState> state = status_blocking(self);
  return state ? session_status_for(*state) : nullptr;
}

PyObject* async_status(PyObject* self, PyObject*) {
  auto prepare =
      [](const engine::CommandSender&, std::span<PyObject* const>,
         engine::ReplySender<engine::SessionState> reply) -> std::optional<engine::Command> {
    return engine::StatusCommand{std::move(reply)};
  };
  auto convert = [](engine::SessionState state) { return session_status_for(state); };
  return make_request_coroutine<engine::SessionState>(
      "async_status", "SessionHandle.async_status", self, {}, prepare, convert, kStatusSlotClosed);
}

PyObject* stop(PyObject* self, PyObject*) {
  if (!ensure_runtime()) return nullptr;
  if (!send_blocking(as_handle(self)->sender, engine::StopCommand{})) return nullptr;
  Py_RETURN_NONE;
}

PyObject* async_stop(PyObject* self, PyObject*) {
  return make_send_coroutine("async_stop", "SessionHandle.async_stop", self, engine::StopCommand{});
}

int handle_bool(PyObject* self) {
  if (!ensure_runtime()) return -1;
  std::optional<engine::SessionState> state = status_blocking(self);
  if (!state) return -1;
  return state->kind == engine::SessionState::Kind::kConnected;
}

// dealloc: releasing the sender may close the session's channel.
void handle_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  as_handle(self)->sender.~CommandSender();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef g_methods[] = {
    {"status", status, METH_NOARGS,
     "status($self)\n--\n\nGet the KRUL client session status, returns SessionStatus enum"},
    {"async_status", async_status, METH_NOARGS,
     "async_status($self)\n--\n\nGets the KRUL client session status asynchronously, returns "
     "SessionStatus enum"},
    {"stop", stop, METH_NOARGS, "stop($self)\n--\n\nStop the KRUL client session"},
    {"async_stop", async_stop, METH_NOARGS,
     "async_stop($self)\n--\n\nStop the KRUL client session asynchronously"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Handle through which users can interact with the KRUL client session")},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, nullptr},  // filled in by session_handle_type()
    {Py_nb_bool, reinterpret_cast<void*>(handle_bool)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    .name = "krul_driver.SessionHandle",
    .basicsize = sizeof(HandleObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = g_slots,
};

}  // namespace

bool ensure_runtime() {
  auto runtime = engine::shared_runtime();
  if (!runtime) {
    raise_internal_fault(runtime.error().display());
    return false;
  }
  return true;
}

PyTypeObject* session_handle_type() {
  static PyObject* type = nullptr;  // created on first use, kept for good
  if (type == nullptr) {
    // status and stop, then the request methods, then the sentinel.
    static std::vector<PyMethodDef> methods = [] {
      std::vector<PyMethodDef> all(std::begin(g_methods), std::end(g_methods) - 1);
      for (const PyMethodDef& m : request_methods()) all.push_back(m);
      all.push_back({nullptr, nullptr, 0, nullptr});
      return all;
    }();
    for (PyType_Slot* slot = g_slots; slot->slot != 0; ++slot) {
      if (slot->slot == Py_tp_methods) slot->pfunc = methods.data();
    }
    type = PyType_FromSpec(&g_spec);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_session_handle(const engine::CommandSender& sender) {
  PyTypeObject* tp = session_handle_type();
  if (tp == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  new (&as_handle(self)->sender) engine::CommandSender(sender);
  return self;
}

const engine::CommandSender* handle_sender(PyObject* handle) {
  PyTypeObject* tp = session_handle_type();
  if (tp == nullptr) return nullptr;
  if (!PyObject_TypeCheck(handle, tp)) {
    PyErr_SetString(PyExc_TypeError, "expected a SessionHandle");
    return nullptr;
  }
  return &as_handle(handle)->sender;
}

bool send_blocking(const engine::CommandSender& sender, engine::Command command) {
  auto sent = std::make_shared<std::promise<bool>>();
  std::future<bool> sent_future = sent->get_future();
  bool ok = false;
  {
    AllowThreads allow;
    sender.send(std::move(command), [sent](bool accepted) { sent->set_value(accepted); });
    ok = sent_future.get();
  }
  if (!ok) raise_internal_fault(kCmdChannelClosed);
  return ok;
}

PyObject* make_send_coroutine(const char* name, const char* qualname, PyObject* self,
                              engine::Command command) {
  return make_coroutine(name, qualname, std::make_unique<SendOp>(self, std::move(command)));
}

}  // namespace krul::py
