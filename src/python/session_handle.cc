// SessionHandle: the Python face of a session. Every method is one request:
// its arguments become one command, the command goes on the session's
// channel, the one reply becomes a Python value or exception. The blocking
// form converts the arguments at call time and waits with the interpreter
// lock released; the awaitable form checks argument count and names at call
// time and does the rest at its first step. Both run the same RequestOp.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/runtime.h"
#include "engine/session.h"
#include "python/args.h"
#include "python/classes.h"
#include "python/coroutine.h"
#include "python/errors.h"
#include "python/finalize.h"
#include "python/guard.h"
#include "python/heap_type.h"
#include "python/loop_queue.h"
#include "python/process.h"
#include "python/stream.h"
#include "python/zk_settings.h"
#include "schema/schema.h"

namespace krul::py {
namespace {

using engine::Command;
using engine::CommandSender;
using engine::ReplyReceiver;
using engine::ReplySender;
using Args = std::span<PyObject* const>;
using Names = std::span<const char* const>;

// Copies at least this large run without the interpreter lock.
constexpr std::size_t kUnlockedCopyBytes = std::size_t{1} << 20;

constexpr std::string_view kCmdChannelClosed = "cmd channel shouldn't be closed";
constexpr std::string_view kResultSlotClosed = "result oneshot channel shouldn't be closed";
constexpr std::string_view kStatusSlotClosed = "status oneshot channel shouldn't be closed";

struct HandleObject {
  PyObject_HEAD CommandSender sender;
  std::shared_ptr<StreamRegister> streams;  // ended by stop()
  std::uint64_t generation;                 // the process (fork generation) the session runs in
};

HandleObject* as_handle(PyObject* o) { return reinterpret_cast<HandleObject*>(o); }

// The handle's sender; null with an exception set when `handle` is not a
// handle or its session is another process's (inherited through fork).
const CommandSender* handle_sender(PyObject* handle) {
  PyTypeObject* tp = session_handle_type();
  if (tp == nullptr) return nullptr;
  if (!PyObject_TypeCheck(handle, tp)) {
    PyErr_SetString(PyExc_TypeError, "expected a SessionHandle");
    return nullptr;
  }
  if (!check_own_process(as_handle(handle)->generation)) return nullptr;
  return &as_handle(handle)->sender;
}

// -- argument conversion ------------------------------------------------------

// A buffer view, released with its scope.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // REQUIRES: the interpreter lock is held.
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // False, with no exception set, when `o` offers no C-contiguous buffer.
  bool get(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }

  // One dimension of one-byte unsigned items ("B", with or without a
  // byte-order mark).
  [[nodiscard]] bool unsigned_bytes() const {
    const std::string_view format = view_.format != nullptr ? view_.format : "B";
    const std::string_view marks = "@=<>!";
    return view_.ndim <= 1 && view_.itemsize == 1 &&
           (format == "B" || (format.size() == 2 && format[1] == 'B' &&
                              marks.find(format[0]) != std::string_view::npos));
  }
  [[nodiscard]] bool readonly() const { return view_.readonly != 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// An exported buffer kept for the engine, which may drop it on its own
// thread: the release waits for the interpreter lock on no thread but the
// caller's (release_with_gil), and is skipped once the interpreter is shutting
// down.
struct HeldBuffer {
  BufferView view;
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
};

std::shared_ptr<const HeldBuffer> hold(std::unique_ptr<HeldBuffer> held) {
  return std::shared_ptr<const HeldBuffer>(held.release(), [](const HeldBuffer* h) {
    release_with_gil(const_cast<HeldBuffer*>(h),
                     [](void* p) { delete static_cast<HeldBuffer*>(p); });
  });
}

// Whether the call form may send straight from a caller's writable buffer:
// the blocking form holds its caller until the rows are sent, an awaitable
// does not, so it sends a copy taken at the call.
enum class Form { kBlocking, kAwaitable };

// The row bytes of insert_bytes. A C-contiguous buffer of unsigned bytes
// (bytes, bytearray, memoryview, array('B'), a NumPy uint8 array) of at least
// kUnlockedCopyBytes is sent from where it is, the buffer kept exported until
// the engine is done with it, when it is read-only or the form is blocking;
// smaller and other such buffers are copied in one go. Any other sequence
// (not str) goes item by item, each an int 0..255.
// `writable_lent` tells whether `out` is a writable buffer of the caller's
// itself.
bool to_row_bytes(PyObject* o, const char* name, Form form, engine::SharedBytes& out,
                  bool& writable_lent) {
  writable_lent = false;
  auto held = std::make_unique<HeldBuffer>();
  if (held->view.get(o) && held->view.unsigned_bytes()) {
    const std::span<const std::uint8_t> bytes = held->view.bytes();
    if (bytes.size() >= kUnlockedCopyBytes) {
      if (held->view.readonly() || form == Form::kBlocking) {
        writable_lent = !held->view.readonly();
        out = engine::SharedBytes{bytes, hold(std::move(held))};
        return true;
      }
      // The exported buffer stays put while the view is held, so a large
      // copy runs without the interpreter lock.
      UninitBytes copy;
      std::exception_ptr failure;
      wait_without_gil([&] {
        try {
          copy.assign(bytes.begin(), bytes.end());
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) std::rethrow_exception(failure);
      out = engine::SharedBytes::own(std::move(copy));
      return true;
    }
    out = engine::SharedBytes::own(UninitBytes(bytes.begin(), bytes.end()));
    return true;
  }
  held.reset();
  if (!check_sequence(o, name)) return false;
  UninitBytes items;
  const bool ok = for_each_item(o, [&](PyObject* item) {
    std::uint8_t b = 0;
    if (!to_u8(item, name, b)) return false;
    items.push_back(b);
    return true;
  });
  if (!ok) return false;
  out = engine::SharedBytes::own(std::move(items));
  return true;
}

// -- reply conversion ---------------------------------------------------------

PyObject* nodes_to_python(std::vector<engine::Node> nodes) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const engine::Node& n : nodes) {
    Ref addr = Ref::steal(new_str(n.addr));
    if (!addr || PyList_Append(list.get(), addr.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* schemas_to_python(std::vector<schema::Schema> schemas) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (schema::Schema& s : schemas) {
    Ref obj = Ref::steal(new_schema(std::move(s)));
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

// -- the methods --------------------------------------------------------------
//
// Each method is a small type M:
//   Reply                                  the reply the engine sends
//   kParams, kAsyncParams                  parameter names of both forms
//   static std::optional<M> prepare(Args, Names)   converts the arguments
//                                          (nullopt with an exception set)
//   ReplyReceiver<Reply> send(const CommandSender&)   sends the command
//   PyObject* convert(Reply)               the Python result, or raises
//   kUnanswered                            the internal fault when the
//                                          command is dropped unanswered
// A method whose command carries only its converted arguments derives from
// Request<M, Reply, Params...> and says how to build the command.

// Success values through `f`, failures through the exception table.
template <class T, class F>
PyObject* convert_expected(std::expected<T, engine::RequestError>& reply, F f) {
  if (!reply) return raise_request_error(reply.error());
  return f(std::move(*reply));
}

template <std::size_t N>
using Params = std::array<const char*, N>;

template <class M, class R, std::size_t N>
struct Request {
  using Reply = R;
  static constexpr std::string_view kUnanswered = kResultSlotClosed;
  static constexpr Params<N> kParams = M::kNames;
  static constexpr Params<N> kAsyncParams = M::kNames;
  static constexpr bool kTakesTimeout = true;
  ReplyReceiver<Reply> send(const CommandSender& s, engine::Deadline deadline) {
    return s.request<Reply>(
        [this](ReplySender<Reply> r) { return static_cast<M*>(this)->command(std::move(r)); },
        deadline);
  }
};

struct Status : Request<Status, engine::SessionState, 0> {
  static constexpr Params<0> kNames{};
  static constexpr std::string_view kUnanswered = kStatusSlotClosed;
  static std::optional<Status> prepare(Args, Names) { return Status{}; }
  Command command(ReplySender<Reply> r) { return engine::StatusCommand{std::move(r)}; }
  PyObject* convert(Reply state) { return session_status_for(state); }
};

// The reason a failed session ended, read from the status reply.
struct Failure : Request<Failure, engine::SessionState, 0> {
  // Read only through Request::kParams, which clang does not count as a use.
  [[maybe_unused]] static constexpr Params<0> kNames{};
  static constexpr std::string_view kUnanswered = kStatusSlotClosed;
  static std::optional<Failure> prepare(Args, Names) { return Failure{}; }
  Command command(ReplySender<Reply> r) { return engine::StatusCommand{std::move(r)}; }
  PyObject* convert(Reply state) {
    if (state.kind != engine::SessionState::Kind::kFailed) Py_RETURN_NONE;
    return new_str(state.failure);
  }
};

struct Stop : Request<Stop, std::monostate, 0> {
  [[maybe_unused]] static constexpr Params<0> kNames{};
  static constexpr std::string_view kUnanswered = kCmdChannelClosed;
  static std::optional<Stop> prepare(Args, Names) { return Stop{}; }
  // The stop is queued at once and ends the session's work at once: there
  // is nothing for a deadline to cut short.
  ReplyReceiver<Reply> send(const CommandSender& s, engine::Deadline) { return s.stop(); }
  PyObject* convert(Reply) { Py_RETURN_NONE; }
};

struct ListNodes : Request<ListNodes, engine::NodesReply, 0> {
  static constexpr Params<0> kNames{};
  static std::optional<ListNodes> prepare(Args, Names) { return ListNodes{}; }
  Command command(ReplySender<Reply> r) { return engine::ListNodesCommand{std::move(r)}; }
  PyObject* convert(Reply reply) { return convert_expected(reply, nodes_to_python); }
};

struct ListTables : Request<ListTables, engine::TablesReply, 0> {
  static constexpr Params<0> kNames{};
  static std::optional<ListTables> prepare(Args, Names) { return ListTables{}; }
  Command command(ReplySender<Reply> r) { return engine::ListTablesCommand{std::move(r)}; }
  PyObject* convert(Reply reply) { return convert_expected(reply, schemas_to_python); }
};

// There is no command for one table: the listing, searched in order for the
// first schema of that name, compared byte for byte.
struct TableSchema : Request<TableSchema, engine::TablesReply, 1> {
  static constexpr Params<1> kNames{"table"};
  std::string table;
  static std::optional<TableSchema> prepare(Args a, Names n) {
    TableSchema m;
    if (!to_string(a[0], n[0], m.table)) return std::nullopt;
    return m;
  }
  Command command(ReplySender<Reply> r) { return engine::ListTablesCommand{std::move(r)}; }
  PyObject* convert(Reply reply) {
    return convert_expected(reply, [&](std::vector<schema::Schema> schemas) {
      for (schema::Schema& s : schemas) {
        if (s.name() == table) return new_schema(std::move(s));
      }
      Py_RETURN_NONE;
    });
  }
};

PyObject* bool_to_python(bool b) { return PyBool_FromLong(b); }
PyObject* count_to_python(std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

struct CreateTable : Request<CreateTable, engine::DdlReply, 2> {
  static constexpr Params<2> kNames{"schema", "acl"};
  static constexpr std::size_t kRequired = 1;
  schema::Schema schema;
  std::optional<std::vector<zk::Acl>> acl;
  static std::optional<CreateTable> prepare(Args a, Names n) {
    CreateTable m;
    if (!copy_schema(a[0], n[0], m.schema)) return std::nullopt;
    if (a.size() > 1 && !to_zk_acl(a[1], n[1], m.acl)) return std::nullopt;
    return m;
  }
  Command command(ReplySender<Reply> r) {
    return engine::CreateTableCommand{std::move(r), std::move(schema), std::move(acl)};
  }
  PyObject* convert(Reply reply) { return convert_expected(reply, bool_to_python); }
};

struct DropTable : Request<DropTable, engine::DdlReply, 1> {
  static constexpr Params<1> kNames{"table"};
  std::string table;
  static std::optional<DropTable> prepare(Args a, Names n) {
    DropTable m;
    if (!to_string(a[0], n[0], m.table)) return std::nullopt;
    return m;
  }
  Command command(ReplySender<Reply> r) {
    return engine::DropTableCommand{std::move(r), std::move(table)};
  }
  PyObject* convert(Reply reply) { return convert_expected(reply, bool_to_python); }
};

struct RangeQuery : Request<RangeQuery, engine::RowsReply, 2> {
  static constexpr Params<2> kNames{"table", "hrects"};
  std::string table;
  std::vector<proto::Hrect> hrects;
  static std::optional<RangeQuery> prepare(Args a, Names n) {
    RangeQuery m;
    if (!to_string(a[0], n[0], m.table) || !to_hrects(a[1], n[1], m.hrects)) return std::nullopt;
    return m;
  }
  Command command(ReplySender<Reply> r) {
    return engine::RangeQueryCommand{std::move(r), std::move(table), std::move(hrects)};
  }
  PyObject* convert(Reply reply) { return convert_expected(reply, new_rows); }
};

// The plan of a streamed query: one Partition per held node connection.
struct PlanPartitions : Request<PlanPartitions, engine::PlanReply, 2> {
  static constexpr Params<2> kNames{"table", "hrects"};
  std::string table;
  std::vector<proto::Hrect> hrects;
  static std::optional<PlanPartitions> prepare(Args a, Names n) {
    PlanPartitions m;
    if (!to_string(a[0], n[0], m.table) || !to_hrects(a[1], n[1], m.hrects)) return std::nullopt;
    return m;
  }
  Command command(ReplySender<Reply> r) { return engine::PlanCommand{std::move(r), table}; }
  PyObject* convert(Reply reply) {
    return convert_expected(reply,
                            [&](engine::Plan plan) { return partitions_of(plan, table, hrects); });
  }
};

// The plan, then a stream over its nodes that runs outside the session.
struct RangeQueryBatches : Request<RangeQueryBatches, engine::PlanReply, 4> {
  static constexpr Params<4> kNames{"table", "hrects", "batch_bytes", "buffer_bytes"};
  std::string table;
  std::vector<proto::Hrect> hrects;
  stream::Limits limits;
  PyObject* handle = nullptr;  // borrowed: the call holds it
  static std::optional<RangeQueryBatches> prepare(Args a, Names n) {
    RangeQueryBatches m;
    if (!to_string(a[0], n[0], m.table) || !to_hrects(a[1], n[1], m.hrects) ||
        !to_limits(a.size() > 2 ? a[2] : nullptr, a.size() > 3 ? a[3] : nullptr, m.limits)) {
      return std::nullopt;
    }
    return m;
  }
  // The call's time limit bounds the plan and then the stream's readers.
  ReplyReceiver<Reply> send(const CommandSender& s, engine::Deadline deadline) {
    limits.deadline = deadline;
    return Request::send(s, deadline);
  }
  Command command(ReplySender<Reply> r) { return engine::PlanCommand{std::move(r), table}; }
  PyObject* convert(Reply reply) {
    return convert_expected(reply, [&](engine::Plan plan) {
      return open_plan_stream(handle, plan, table, std::move(hrects), limits,
                              as_handle(handle)->streams);
    });
  }
};

// The session checks the table and the bytes against its row type before
// anything is sent; large buffers are sent from where they are (to_row_bytes).
struct InsertBytes : Request<InsertBytes, engine::CountReply, 2> {
  static constexpr Params<2> kNames{"table", "row_data"};
  std::string table;
  engine::SharedBytes bytes;
  // The engine lets the bytes go before it answers, so this is usually the
  // last hold on a caller's buffer: released here, on the caller's thread.
  std::shared_ptr<const void> keep;
  bool writable_lent = false;  // `bytes` are a caller's writable buffer itself
  static std::optional<InsertBytes> prepare(Args a, Names n, Form form) {
    InsertBytes m;
    if (!to_string(a[0], n[0], m.table) ||
        !to_row_bytes(a[1], n[1], form, m.bytes, m.writable_lent)) {
      return std::nullopt;
    }
    m.keep = m.bytes.owner;
    return m;
  }
  // Rows sent from the caller's own writable buffer must not change while the
  // engine may still read them: a call given up returns once the withdrawn
  // command has let them go, which the cut-off makes prompt.
  // REQUIRES: the interpreter lock is held; the command was sent.
  void wait_lent_bytes() {
    if (!writable_lent) return;
    wait_without_gil([this] {
      while (keep.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  Command command(ReplySender<Reply> r) {
    return engine::InsertBytesCommand{std::move(r), std::move(table), std::move(bytes)};
  }
  PyObject* convert(Reply reply) { return convert_expected(reply, count_to_python); }
};

// The insert forms that are not implemented: the table is converted, then
// NotImplementedError with the awaitable form's name; nothing is sent.
struct InsertRowsName {
  static constexpr const char* kText = "async_insert_rows is not yet implemented";
};
struct InsertNumpyName {
  static constexpr const char* kText = "async_insert_numpy is not yet implemented";
};
struct InsertPandasName {
  static constexpr const char* kText = "async_insert_pandas is not yet implemented";
};
struct InsertPolarsName {
  static constexpr const char* kText = "async_insert_polars is not yet implemented";
};

template <class Name>
struct NotImplemented : Request<NotImplemented<Name>, std::monostate, 1> {
  static constexpr Params<1> kNames{"table"};
  static constexpr Params<1> kAsyncParams{"_table"};
  static constexpr bool kTakesTimeout = false;
  static std::optional<NotImplemented> prepare(Args a, Names n) {
    std::string table;
    if (to_string(a[0], n[0], table)) PyErr_SetString(PyExc_NotImplementedError, Name::kText);
    return std::nullopt;
  }
  // Never reached: prepare always fails.
  Command command(ReplySender<std::monostate>) { return engine::StopCommand{}; }
  PyObject* convert(std::monostate) { Py_RETURN_NONE; }
};

// The names a method is known by, for argument errors and the awaitable.
template <class M>
struct MethodNames;

#define KRUL_METHOD_NAMES(M, name)                                         \
  template <>                                                              \
  struct MethodNames<M> {                                                  \
    [[maybe_unused]] static constexpr const char* kName = #name;           \
    static constexpr const char* kAsyncName = "async_" #name;              \
    static constexpr const char* kQualname = "SessionHandle.async_" #name; \
  };
KRUL_METHOD_NAMES(Status, status)
KRUL_METHOD_NAMES(Stop, stop)
KRUL_METHOD_NAMES(Failure, failure)
KRUL_METHOD_NAMES(ListNodes, list_nodes)
KRUL_METHOD_NAMES(ListTables, list_tables)
KRUL_METHOD_NAMES(TableSchema, table_schema)
KRUL_METHOD_NAMES(CreateTable, create_table)
KRUL_METHOD_NAMES(DropTable, drop_table)
KRUL_METHOD_NAMES(RangeQuery, range_query)
KRUL_METHOD_NAMES(InsertBytes, insert_bytes)
KRUL_METHOD_NAMES(PlanPartitions, plan_partitions)
KRUL_METHOD_NAMES(NotImplemented<InsertRowsName>, insert_rows)
KRUL_METHOD_NAMES(NotImplemented<InsertNumpyName>, insert_numpy)
KRUL_METHOD_NAMES(NotImplemented<InsertPandasName>, insert_pandas)
KRUL_METHOD_NAMES(NotImplemented<InsertPolarsName>, insert_polars)
#undef KRUL_METHOD_NAMES

// -- the one request path -----------------------------------------------------

template <class M>
class RequestOp final : public HandleCallOp {
 public:
  RequestOp(PyObject* self, Args args, Names names, Form form)
      : HandleCallOp(self, args), names_(names), form_(form) {}

  // The raw arguments are the method's parameters, then (for the forms that
  // take one) the timeout keyword, null when not given.
  bool start() override {
    // A handle of this process was built on the runtime, which is never
    // destroyed: no need to look the runtime up again.
    const CommandSender* sender = handle_sender(self_.get());
    if (sender == nullptr) return false;
    constexpr std::size_t kCount = std::tuple_size_v<decltype(M::kParams)>;
    // At most as many arguments as the method has parameters: no allocation.
    std::array<PyObject*, kCount + 1> raw{};
    const std::size_t n = std::min(args_.size(), kCount);
    for (std::size_t i = 0; i < n; ++i) raw[i] = args_[i].get();
    const Args args(raw.data(), n);
    std::optional<std::chrono::nanoseconds> timeout;
    if (args_.size() > kCount && args_[kCount] &&
        !to_timeout(args_[kCount].get(), "timeout", timeout)) {
      return false;
    }
    if constexpr (requires { M::prepare(args, names_, form_); }) {
      method_ = M::prepare(args, names_, form_);
    } else {
      method_ = M::prepare(args, names_);
    }
    if (!method_) return false;
    if constexpr (requires { method_->handle; }) method_->handle = self_.get();
    // The streams a handle opened end with its stop, at the call.
    if constexpr (std::is_same_v<M, Stop>) as_handle(self_.get())->streams->stop();
    engine::Deadline deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    receiver_.emplace(method_->send(*sender, deadline));
    return true;
  }

  bool poll() override { return receiver_ && receiver_->poll() != Poll::kPending; }

  bool set_wake(std::function<void()> wake) override {
    return receiver_ && receiver_->set_waker(std::move(wake));
  }

  PyObject* finish() override {
    switch (receiver_->poll()) {
      case Poll::kReady:
        return method_->convert(receiver_->take());
      case Poll::kRefused:
        return raise_internal_fault(kCmdChannelClosed);
      case Poll::kTimedOut:
        return raise_timeout();
      case Poll::kAbandoned:
        return raise_request_error(engine::RequestError(engine::RequestErrorKind::kCancelled));
      default:
        return raise_internal_fault(M::kUnanswered);
    }
  }

  void discard() override {
    if (receiver_) receiver_->abandon();
  }

  // The blocking form: the whole request on the calling thread. A signal
  // handler that raises during the wait gives the call up: the command is
  // withdrawn and the handler's exception propagates.
  PyObject* run() {
    if (!start()) return nullptr;
    if (!wait_hearing_signals(*receiver_)) {
      give_up();
      return nullptr;
    }
    return finish();
  }

 private:
  using Poll = typename ReplyReceiver<typename M::Reply>::Poll;

  void give_up() {
    if constexpr (requires { method_->wait_lent_bytes(); }) method_->wait_lent_bytes();
  }

  Names names_;
  Form form_;
  std::optional<M> method_;
  std::optional<ReplyReceiver<typename M::Reply>> receiver_;
};

// The parameters a caller must pass: all unless the method says otherwise.
template <class M>
constexpr std::size_t required_params(std::size_t all) {
  if constexpr (requires { M::kRequired; }) {
    return M::kRequired;
  } else {
    return all;
  }
}

// The method's parameters and the keyword-only `timeout`.
template <std::size_t N>
constexpr std::array<const char*, N + 1> with_timeout(const Params<N>& params) {
  std::array<const char*, N + 1> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = params[i];
  out[N] = "timeout";
  return out;
}

// Binds the parameters (positional or keyword, the first required_params of
// them required) and the optional keyword-only timeout into `raw`, null for
// what is not given.
template <class M, std::size_t N>
bool bind_request(const char* fname, const Params<N>& params, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N + 1>& raw) {
  constexpr std::size_t kRequired = required_params<M>(N);
  if (!M::kTakesTimeout || nargs > static_cast<Py_ssize_t>(N)) {
    // Beyond the parameters, the error of the parameters alone: timeout is
    // keyword-only.
    return bind_fastcall(fname, params, kRequired, args, nargs, kwnames, raw.data());
  }
  const std::array<const char*, N + 1> names = with_timeout(params);
  return bind_fastcall(fname, names, kRequired, args, nargs, kwnames, raw.data());
}

template <class M>
PyObject* blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr auto& params = M::kParams;
  std::array<PyObject*, std::size(params) + 1> raw{};
  if (!bind_request<M>(MethodNames<M>::kName, params, args, nargs, kwnames, raw)) return nullptr;
  return RequestOp<M>(self, raw, params, Form::kBlocking).run();
}

template <class M>
PyObject* awaitable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr auto& params = M::kAsyncParams;
  std::array<PyObject*, std::size(params) + 1> raw{};
  if (!bind_request<M>(MethodNames<M>::kAsyncName, params, args, nargs, kwnames, raw)) {
    return nullptr;
  }
  return make_coroutine(MethodNames<M>::kAsyncName, MethodNames<M>::kQualname,
                        std::make_unique<RequestOp<M>>(self, raw, params, Form::kAwaitable));
}

// range_query_batches(table, hrects, *, batch_bytes, buffer_bytes, timeout):
// the limits are keyword-only.
PyObject* range_query_batches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  using M = RangeQueryBatches;
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError,
                 "range_query_batches() takes 2 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  constexpr auto names = with_timeout(M::kParams);
  std::array<PyObject*, names.size()> raw{};
  if (!bind_fastcall("range_query_batches", names, 2, args, nargs, kwnames, raw.data())) {
    return nullptr;
  }
  return RequestOp<M>(self, raw, M::kParams, Form::kBlocking).run();
}

// async_range_query_batches: an async iterator, its arguments checked here;
// the plan is made at its first step.
PyObject* async_range_query_batches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError,
                 "async_range_query_batches() takes 2 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  constexpr auto names = with_timeout(RangeQueryBatches::kParams);
  std::array<PyObject*, names.size()> raw{};
  if (!bind_fastcall("async_range_query_batches", names, 2, args, nargs, kwnames, raw.data())) {
    return nullptr;
  }
  const CommandSender* sender = handle_sender(self);
  if (sender == nullptr) return nullptr;
  // As the request methods do: the time limit first, then the parameters.
  std::optional<std::chrono::nanoseconds> timeout;
  if (raw.back() != nullptr && !to_timeout(raw.back(), "timeout", timeout)) return nullptr;
  std::optional<RangeQueryBatches> m =
      RangeQueryBatches::prepare(Args(raw.data(), raw.size() - 1), RangeQueryBatches::kParams);
  if (!m) return nullptr;
  return new_async_rows_stream(self, *sender, as_handle(self)->streams, std::move(m->table),
                               std::move(m->hrects), m->limits, timeout);
}

// status and stop take no arguments at all.

// stop (and __bool__'s status) take no arguments at all.
template <class M>
PyObject* blocking_noargs(PyObject* self, PyObject*) {
  return RequestOp<M>(self, {}, {}, Form::kBlocking).run();
}

template <class M>
PyObject* awaitable_noargs(PyObject* self, PyObject*) {
  return make_coroutine(MethodNames<M>::kAsyncName, MethodNames<M>::kQualname,
                        std::make_unique<RequestOp<M>>(self, Args{}, Names{}, Form::kAwaitable));
}

// -- context managers: the session is stopped on exit -------------------------

// __aenter__'s awaitable: ready at once, with the handle.
class EnterOp final : public HandleCallOp {
 public:
  explicit EnterOp(PyObject* self) : HandleCallOp(self, {}) {}
  bool start() override { return true; }
  bool poll() override { return true; }
  bool set_wake(std::function<void()>) override { return false; }
  PyObject* finish() override { return Ref::borrow(self_.get()).release(); }
  void discard() override {}
};

PyObject* handle_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

PyObject* handle_aenter(PyObject* self, PyObject*) {
  return make_coroutine("__aenter__", "SessionHandle.__aenter__", std::make_unique<EnterOp>(self));
}

// Both exits take the exception's type, value and traceback and leave the
// exception to propagate.
bool bind_exit(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> raw{};
  return bind_fastcall(fname, {"exc_type", "exc_value", "traceback"}, 3, args, nargs, kwnames,
                       raw.data());
}

PyObject* handle_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_exit("__exit__", args, nargs, kwnames)) return nullptr;
  Ref stopped = Ref::steal(RequestOp<Stop>(self, {}, {}, Form::kBlocking).run());
  if (!stopped) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* handle_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_exit("__aexit__", args, nargs, kwnames)) return nullptr;
  return make_coroutine("__aexit__", "SessionHandle.__aexit__",
                        std::make_unique<RequestOp<Stop>>(self, Args{}, Names{}, Form::kAwaitable));
}

// __bool__: whether the session is connected now.
int handle_bool(PyObject* self) {
  Ref status = Ref::steal(blocking_noargs<Status>(self, nullptr));
  if (!status) return -1;
  Ref connected = Ref::steal(session_status_for(engine::SessionState::connected()));
  if (!connected) return -1;
  return status.get() == connected.get();
}

// dealloc: releasing the sender may close the session's channel.
// A handle inherited through fork() keeps its sender: releasing it would
// close a channel of the parent's runtime, whose locks may have been held at
// the fork by threads this process does not have. What it holds stays
// allocated and untouched.
void handle_dealloc(PyObject* self) {
  // A handle inherited through fork leaves what belongs to the parent alone.
  if (as_handle(self)->generation == process_generation()) {
    as_handle(self)->sender.~CommandSender();
    as_handle(self)->streams.~shared_ptr<StreamRegister>();
  }
  free_instance(self);
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Both forms of a method; the awaitable's docstring adds " asynchronously".
#define KRUL_REQUEST(M, name, sig, doc)                                                           \
  {#name, fastcall(guard<blocking<M>>), METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n" doc}, \
  {                                                                                               \
    "async_" #name, fastcall(guard<awaitable<M>>), METH_FASTCALL | METH_KEYWORDS,                 \
        "async_" #name sig "\n--\n\n" doc " asynchronously"                                       \
  }
// The not-implemented forms share one docstring.
#define KRUL_NOT_IMPLEMENTED(Name, name)                                                           \
  {#name, fastcall(guard<blocking<NotImplemented<Name>>>), METH_FASTCALL | METH_KEYWORDS,          \
   #name "($self, table)\n--\n\nNot yet implemented"},                                             \
  {                                                                                                \
    "async_" #name, fastcall(guard<awaitable<NotImplemented<Name>>>),                              \
        METH_FASTCALL | METH_KEYWORDS, "async_" #name "($self, _table)\n--\n\nNot yet implemented" \
  }

PyMethodDef g_methods[] = {
    {"status", fastcall(guard<blocking<Status>>), METH_FASTCALL | METH_KEYWORDS,
     "status($self, *, timeout=None)\n--\n\nGet the KRUL client session status, returns "
     "SessionStatus enum"},
    {"async_status", fastcall(guard<awaitable<Status>>), METH_FASTCALL | METH_KEYWORDS,
     "async_status($self, *, timeout=None)\n--\n\nGets the KRUL client session status "
     "asynchronously, returns SessionStatus enum"},
    {"stop", guard<blocking_noargs<Stop>>, METH_NOARGS,
     "stop($self)\n--\n\nStop the KRUL client session"},
    {"async_stop", guard<awaitable_noargs<Stop>>, METH_NOARGS,
     "async_stop($self)\n--\n\nStop the KRUL client session asynchronously"},
    {"failure", guard<blocking_noargs<Failure>>, METH_NOARGS,
     "failure($self)\n--\n\nThe reason the session failed (the text of the report that ended "
     "it), or None while it has not failed"},
    {"async_failure", guard<awaitable_noargs<Failure>>, METH_NOARGS,
     "async_failure($self)\n--\n\nThe reason the session failed, or None, asynchronously"},
    {"__enter__", guard<handle_enter>, METH_NOARGS, "__enter__($self)\n--\n\nReturns the handle"},
    {"__exit__", fastcall(guard<handle_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\nStops the session"},
    {"__aenter__", guard<handle_aenter>, METH_NOARGS,
     "__aenter__($self)\n--\n\nReturns the handle, asynchronously"},
    {"__aexit__", fastcall(guard<handle_aexit>), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, exc_type, exc_value, traceback)\n--\n\nStops the session "
     "asynchronously"},
    KRUL_REQUEST(ListNodes, list_nodes, "($self, *, timeout=None)",
                 "Returns a list of all live KRUL server nodes"),
    KRUL_REQUEST(ListTables, list_tables, "($self, *, timeout=None)",
                 "Returns a list of all table schemas present in the KRUL cluster"),
    KRUL_REQUEST(CreateTable, create_table, "($self, schema, acl=None, *, timeout=None)",
                 "Creates a new table in the KRUL cluster"),
    KRUL_REQUEST(DropTable, drop_table, "($self, table, *, timeout=None)",
                 "Drops a table from the KRUL cluster"),
    KRUL_REQUEST(TableSchema, table_schema, "($self, table, *, timeout=None)",
                 "Returns the schema of a table (if there is such a table)"),
    KRUL_REQUEST(RangeQuery, range_query, "($self, table, hrects, *, timeout=None)",
                 "Executes a range query on a table"),
    KRUL_REQUEST(InsertBytes, insert_bytes, "($self, table, row_data, *, timeout=None)",
                 "Inserts rows (as raw bytes) into a table"),
    KRUL_REQUEST(PlanPartitions, plan_partitions, "($self, table, hrects, *, timeout=None)",
                 "Plans a range query as one Partition per node, for read_partition"),
    {"range_query_batches", fastcall(guard<range_query_batches>), METH_FASTCALL | METH_KEYWORDS,
     "range_query_batches($self, table, hrects, *, batch_bytes=16777216, "
     "buffer_bytes=67108864, timeout=None)\n--\n\nExecutes a range query, returning a "
     "RowsStream of its batches"},
    {"async_range_query_batches", fastcall(guard<async_range_query_batches>),
     METH_FASTCALL | METH_KEYWORDS,
     "async_range_query_batches($self, table, hrects, *, batch_bytes=16777216, "
     "buffer_bytes=67108864, timeout=None)\n--\n\nExecutes a range query, returning an "
     "async iterator of its batches"},
    KRUL_NOT_IMPLEMENTED(InsertRowsName, insert_rows),
    KRUL_NOT_IMPLEMENTED(InsertNumpyName, insert_numpy),
    KRUL_NOT_IMPLEMENTED(InsertPandasName, insert_pandas),
    KRUL_NOT_IMPLEMENTED(InsertPolarsName, insert_polars),
    {nullptr, nullptr, 0, nullptr},
};
#undef KRUL_REQUEST
#undef KRUL_NOT_IMPLEMENTED

PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Handle through which users can interact with the KRUL client session")},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard<handle_dealloc>)},
    {Py_tp_methods, g_methods},
    {Py_nb_bool, reinterpret_cast<void*>(guard<handle_bool>)},
    {0, nullptr},
};

PyType_Spec g_spec = heap_spec<HandleObject>("krul_driver.SessionHandle", g_slots);

}  // namespace

PyTypeObject* session_handle_type() { return cached_type<&g_spec, PyType_FromSpec>(); }

PyObject* new_session_handle(const engine::CommandSender& sender) {
  PyObject* self = alloc_instance(session_handle_type());
  if (self == nullptr) return nullptr;
  new (&as_handle(self)->sender) engine::CommandSender(sender);
  new (&as_handle(self)->streams)
      std::shared_ptr<StreamRegister>(std::make_shared<StreamRegister>());
  as_handle(self)->generation = process_generation();
  return self;
}

}  // namespace krul::py
