#include "python/process.h"

#include <pthread.h>

#include <new>
#include <shared_mutex>

#include "engine/runtime.h"
#include "python/errors.h"

namespace krul::py {
namespace {

// The driver's threads hold the shutdown lock shared while they wait for the
// interpreter lock, which the forking thread holds: a child can inherit it
// held by threads it does not have, and its exit would wait for them for
// ever. The child's copy is made anew.
void after_fork_in_child() { new (&detail::shutdown_mutex()) std::shared_mutex; }

}  // namespace

void install_fork_handlers() {
  // A function-local static: after the first call, one load per call (every
  // request calls this; std::call_once also sets thread-locals each time).
  static const bool installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)installed;
}

asio::io_context* runtime_or_raise() {
  install_fork_handlers();
  Result<asio::io_context*> runtime = engine::shared_runtime();
  if (!runtime) {
    // The written behaviour raised the internal fault here and kept it for the
    // life of the process; a thread that could not start is an ordinary,
    // passing failure.
    raise_report(PyExc_RuntimeError, runtime.error());
    return nullptr;
  }
  return *runtime;
}

std::uint64_t process_generation() { return engine::fork_generation(); }

bool on_main_thread() {
  // threading's main thread, looked up once per process: after fork() the
  // child's main thread is the one that forked.
  static unsigned long main_ident = 0;
  static std::uint64_t looked_up_in = ~std::uint64_t{0};
  if (looked_up_in != engine::fork_generation()) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                         : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) {
      PyErr_Clear();
      return false;  // waits as other threads do
    }
    main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    looked_up_in = engine::fork_generation();
  }
  return PyThread_get_thread_ident() == main_ident;
}

bool check_own_process(std::uint64_t made_in) {
  if (made_in == engine::fork_generation()) return true;
  PyObject* type = error_class(ErrorClass::kSession);
  if (type != nullptr) raise_text(type, kForeignSessionText);
  return false;
}

}  // namespace krul::py
