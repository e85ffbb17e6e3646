#include "bridge.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "panic.hpp"
#include "pyref.hpp"

namespace kolv::python::bridge {

namespace {

// How long the exit hook waits for a delivery that is under way, and then for the shared
// runtime's workers to stop: each ends within moments unless Python code it runs is stuck,
// which must not hold the exit for ever.
constexpr auto kExitWait = std::chrono::seconds(2);

// The pool for blocking work of the shared runtime: one plain thread that takes the
// interpreter lock to hand outcomes to Python, so that no worker thread ever waits for it.
// A raw pthread on purpose: an interpreter that is finalizing ends a thread asking for its
// lock by unwinding it, which must not meet a noexcept frame or a catch-all on the way.
class CompletionThread {
 public:
  // Runs with the interpreter lock.
  using Job = std::move_only_function<void()>;

  bool start(PyInterpreterState* interpreter) {
    interpreter_ = interpreter;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CompletionThread::main, this) != 0) return false;
    pthread_detach(thread);
    return true;
  }

  void push(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  // With the interpreter lock: no job starts from now on; those queued are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  // With the interpreter lock, after close(): waits up to `bound` for the job under way, if
  // any, to end. That job needs the interpreter lock, so the wait lets go of it.
  void wait_idle(std::chrono::milliseconds bound) {
    PyThreadState* saved = PyEval_SaveThread();
    {
      std::unique_lock lock(mutex_);
      idle_.wait_for(lock, bound, [this] { return !delivering_; });
    }
    PyEval_RestoreThread(saved);
  }

 private:
  static void* main(void* self) {
    static_cast<CompletionThread*>(self)->run();
    return nullptr;
  }

  void run() {
    // This thread's own state in the interpreter, made once and never freed: the interpreter
    // frees it when it finalizes, and this thread then never gets the lock again.
    PyThreadState* thread = nullptr;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Checked under the lock that close() takes: past this point the exit hook waits for
        // the job (within its bound). A job once the hook has run is dropped here, its
        // references untouched: the hook answered its future.
        if (!open_) continue;
        delivering_ = true;
      }
      if (thread == nullptr) thread = PyThreadState_New(interpreter_);
      if (thread != nullptr) {
        // Past the interpreter's exit, this is where it ends the thread.
        PyEval_RestoreThread(thread);
        job();
        PyEval_SaveThread();
      }
      {
        std::lock_guard lock(mutex_);
        delivering_ = false;
      }
      idle_.notify_all();
    }
  }

  PyInterpreterState* interpreter_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool open_ = true;
  bool delivering_ = false;
};

struct Shared {
  std::shared_ptr<runtime::Runtime> runtime;
  CompletionThread completions;
};

// Built by the first call in each process that needs it and never torn down: operations may
// still be in flight when the process exits (the exit hook only stops the runtime's workers,
// within a bound, and leaves the rest as it is). Written
// under the interpreter lock, before any task that reads it is spawned.
std::atomic<Shared*> g_shared{nullptr};

Shared* shared_state() {
  Shared* shared = g_shared.load();
  // A forked child inherits the parent's state without its threads: it starts its own and
  // leaves the parent's as it is (its locks may have been held at the fork).
  if (shared != nullptr && !shared->runtime->inherited()) return shared;
  auto started = runtime::Runtime::start();
  if (!started) {
    PyErr_Format(PyExc_RuntimeError, "Failed to build the asynchronous runtime: %s",
                 started.error().c_str());
    return nullptr;
  }
  auto* fresh = new Shared{std::move(*started), {}};
  if (!fresh->completions.start(PyInterpreterState_Get())) {
    delete fresh;
    PyErr_SetString(PyExc_RuntimeError,
                    "Failed to build the asynchronous runtime: cannot start a thread");
    return nullptr;
  }
  g_shared.store(fresh);
  return fresh;
}

// The operations begun in this process and not yet delivered, guarded by the interpreter
// lock (begin() and the completion job hold it, and so does os.fork()). Never destroyed,
// like the shared state: the completion thread may still reach it while the process exits.
struct Running {
  std::shared_ptr<Cancellation> cancel;
  Target target;  // shares the references of the operation's own copy
};
auto& g_running = *new std::unordered_map<const Cancellation*, Running>();

// False once the exit hook has run: no operation begins any more. With the interpreter lock.
bool g_open = true;

// A module-level callable looked up once and kept (asyncio and contextvars are imported on
// the first awaitable call, never at import of this module).
PyObject* cached_callable(PyObject*& cache, const char* module, const char* name) {
  if (cache != nullptr) return cache;
  PyRef mod(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  cache = PyObject_GetAttrString(mod.get(), name);
  return cache;
}

PyObject* interned(PyObject*& cache, const char* text) {
  if (cache == nullptr) cache = PyUnicode_InternFromString(text);
  return cache;
}

constexpr const char* kCapsuleName = "kolv.cancellation";

void drop_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Cancellation>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Done-callback of the future (loop thread): a cancelled future cancels the operation on
// its strand, where it stops at its next suspension point.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static PyObject* name = nullptr;
    PyRef cancelled(PyObject_CallMethodObjArgs(future, interned(name, "cancelled"), nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
      auto* held =
          static_cast<std::shared_ptr<Cancellation>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      if (held == nullptr) return nullptr;
      std::shared_ptr<Cancellation> cancel = *held;
      if (cancel->abandoned) Py_RETURN_NONE;  // its strand has no worker here
      cancel->cancelled = true;
      asio::post(cancel->strand, [cancel] {
        if (!cancel->finished) cancel->signal.emit(asio::cancellation_type::terminal);
      });
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef on_future_done_def = {"_on_future_done", &on_future_done, METH_O, nullptr};

// Runs on the loop thread through call_soon_threadsafe: (future, is_error, value).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "expected (future, is_error, value)");
      return nullptr;
    }
    static PyObject* done_name = nullptr;
    static PyObject* result_name = nullptr;
    static PyObject* exception_name = nullptr;
    PyRef done(PyObject_CallMethodObjArgs(args[0], interned(done_name, "done"), nullptr));
    if (!done) return nullptr;
    if (done.get() == Py_True) Py_RETURN_NONE;  // cancelled meanwhile
    PyObject* method = args[1] == Py_True ? interned(exception_name, "set_exception")
                                          : interned(result_name, "set_result");
    PyRef set(PyObject_CallMethodObjArgs(args[0], method, args[2], nullptr));
    if (!set) return nullptr;
    Py_RETURN_NONE;
  });
}

PyMethodDef complete_future_def = {
    "_complete_future",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)), METH_FASTCALL,
    nullptr};

PyObject* complete_future_function() {
  static PyObject* function = nullptr;
  if (function == nullptr) function = PyCFunction_NewEx(&complete_future_def, nullptr, nullptr);
  return function;
}

// The pending error as an exception instance (a new reference), with its traceback.
PyObject* take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// With the interpreter lock: makes the outcome and schedules it on the loop, unless the
// future was cancelled.
void deliver(const Cancellation& cancel, const Target& target,
             std::move_only_function<PyObject*()>& produce) {
  if (cancel.cancelled.load()) return;
  PyRef value(guarded<PyObject*>(nullptr, [&] { return produce(); }));
  const bool is_error = !value;
  if (is_error) {
    value = PyRef(take_error());
    if (!value) return;
  }
  PyObject* complete = complete_future_function();
  if (complete == nullptr) {
    PyErr_Clear();
    return;
  }
  static PyObject* schedule_name = nullptr;
  PyRef schedule(PyObject_GetAttr(target.loop, interned(schedule_name, "call_soon_threadsafe")));
  PyRef args(schedule ? PyTuple_Pack(4, complete, target.future, is_error ? Py_True : Py_False,
                                     value.get())
                      : nullptr);
  PyRef kwargs(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", target.context) != 0) {
    PyErr_Clear();
    return;
  }
  // A loop closed meanwhile refuses the call; the outcome then has nowhere to go. The call
  // runs Python code, inside which a finalizing interpreter may end this thread: the
  // references are then left alone on the way out (see PyRef).
  PyRef scheduled(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
  if (!scheduled) PyErr_Clear();
}

constexpr const char* kLeftInParent =
    "The operation was running when the process forked: it goes on in the parent only";
constexpr const char* kExiting = "The operation did not finish: the interpreter is exiting";

// Takes every running operation out of the running set, marks its task as one that never
// runs again here and fails its future with RuntimeError `message`.
void fail_running(const char* message) {
  auto running = std::move(g_running);
  g_running.clear();
  for (auto& [_, op] : running) {
    op.cancel->abandoned = true;
    std::move_only_function<PyObject*()> produce = [message]() -> PyObject* {
      PyErr_SetString(PyExc_RuntimeError, message);
      return nullptr;
    };
    deliver(*op.cancel, op.target, produce);
    op.target.release();
  }
}

// os.register_at_fork(after_in_child=...): the operations running at the fork stayed with
// the parent's threads, so their futures here fail at once instead of never completing.
PyObject* fail_running_in_child(PyObject*, PyObject*) {
  fail_running(kLeftInParent);
  Py_RETURN_NONE;
}

PyMethodDef fail_running_in_child_def = {"_fail_running_in_child", &fail_running_in_child,
                                         METH_NOARGS, nullptr};

// The exit hook, run by atexit while the interpreter is still whole. No operation begins or
// is delivered from then on; those still running get their answer now, through their loops,
// so that a later exit hook waiting for one sees it fail instead of waiting for ever. Then
// the shared runtime stops: the C library's exit handlers (OpenSSL's among them) run after
// this, and no worker may still be inside that library then, in a TLS handshake say.
PyObject* on_exit(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    g_open = false;
    Shared* shared = g_shared.load();
    // A forked child that built nothing of its own has no thread of the shared state.
    const bool ours = shared != nullptr && !shared->runtime->inherited();
    if (ours) shared->completions.close();
    fail_running(kExiting);
    if (ours) {
      shared->completions.wait_idle(kExitWait);
      PyThreadState* saved = PyEval_SaveThread();
      shared->runtime->halt(kExitWait);
      PyEval_RestoreThread(saved);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef on_exit_def = {"_on_exit", &on_exit, METH_NOARGS, nullptr};

// Once per interpreter: a child inherits the registration along with the flag.
bool watch_forks() {
  static bool watching = false;
  if (watching) return true;
  static PyObject* register_at_fork = nullptr;
  if (cached_callable(register_at_fork, "os", "register_at_fork") == nullptr) return false;
  PyRef callback(PyCFunction_NewEx(&fail_running_in_child_def, nullptr, nullptr));
  PyRef args(callback ? PyTuple_New(0) : nullptr);
  PyRef kwargs(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", callback.get()) != 0)
    return false;
  PyRef registered(PyObject_Call(register_at_fork, args.get(), kwargs.get()));
  if (!registered) return false;
  watching = true;
  return true;
}

}  // namespace

void Target::release() {
  Py_CLEAR(loop);
  Py_CLEAR(future);
  Py_CLEAR(context);
}

bool watch_exit() {
  static bool watching = false;  // a module imported again registers nothing more
  if (watching) return true;
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef hook(atexit ? PyCFunction_NewEx(&on_exit_def, nullptr, nullptr) : nullptr);
  PyRef registered(hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr);
  if (!registered) return false;
  watching = true;
  return true;
}

bool begin(Target& target, std::shared_ptr<Cancellation>& cancel) {
  if (!g_open) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Cannot start an asynchronous operation: the interpreter is exiting");
    return false;
  }
  static PyObject* get_running_loop = nullptr;
  static PyObject* copy_context = nullptr;
  static PyObject* create_future_name = nullptr;
  static PyObject* add_done_callback_name = nullptr;
  if (cached_callable(get_running_loop, "asyncio", "get_running_loop") == nullptr) return false;
  PyRef loop(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return false;
  Shared* shared = shared_state();
  if (shared == nullptr || !watch_forks()) return false;
  if (cached_callable(copy_context, "contextvars", "copy_context") == nullptr) return false;
  PyRef context(PyObject_CallNoArgs(copy_context));
  if (!context) return false;
  PyRef future(PyObject_CallMethodObjArgs(loop.get(), interned(create_future_name, "create_future"),
                                          nullptr));
  if (!future) return false;

  auto fresh = std::make_shared<Cancellation>(shared->runtime->make_strand());
  PyRef capsule(
      PyCapsule_New(new std::shared_ptr<Cancellation>(fresh), kCapsuleName, &drop_capsule));
  if (!capsule) return false;
  PyRef callback(PyCFunction_NewEx(&on_future_done_def, capsule.get(), nullptr));
  if (!callback) return false;
  PyRef added(PyObject_CallMethodObjArgs(future.get(),
                                         interned(add_done_callback_name, "add_done_callback"),
                                         callback.get(), nullptr));
  if (!added) return false;

  target.loop = loop.release();
  target.future = future.release();
  target.context = context.release();
  g_running.emplace(fresh.get(), Running{fresh, target});
  cancel = std::move(fresh);
  return true;
}

std::shared_ptr<runtime::Runtime> shared_runtime() {
  return g_shared.load()->runtime;
}

void finish(std::shared_ptr<Cancellation> cancel, Target target,
            std::move_only_function<PyObject*()> produce) {
  g_shared.load()->completions.push(
      [cancel = std::move(cancel), target, produce = std::move(produce)]() mutable {
        // Answered already, by the exit hook or in a forked child: its references are gone.
        if (g_running.erase(cancel.get()) == 0) return;
        deliver(*cancel, target, produce);
        target.release();
      });
}

PyObject* raise_escaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(nullptr);
  }
  return nullptr;
}

}  // namespace kolv::python::bridge
