#include "bridge.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "panic.hpp"
#include "pyref.hpp"

namespace kolv::python::bridge {

// The completion thread's view of one interpreter that imported this module. Made by the
// first import there and never freed: a queued completion may point at it after the
// interpreter is gone (interpreter ids are never reused, addresses may be).
struct Interpreter {
  PyInterpreterState* state;
  // Until the interpreter's exit hook runs. Written with the interpreter lock held (and the
  // completion thread's lock, when this process runs that thread); read with either.
  bool open = true;
};

namespace {

// The pool for blocking work of the shared runtime: one plain thread that takes the
// interpreter lock to hand outcomes to Python, so that no worker thread ever waits for it.
// A raw pthread on purpose: an interpreter that is finalizing ends a thread asking for its
// lock by unwinding it, which must not meet a noexcept frame or a catch-all on the way.
class CompletionThread {
 public:
  // Runs with the interpreter lock, in the interpreter it was pushed for.
  using Job = std::move_only_function<void()>;

  bool start() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CompletionThread::main, this) != 0) return false;
    pthread_detach(thread);
    return true;
  }

  void push(Interpreter* to, Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({to, std::move(job)});
    }
    ready_.notify_one();
  }

  // With the interpreter lock: no job for `closing` starts from now on, and none still runs
  // when this returns. A job that is running, or waiting for the interpreter lock, needs
  // that lock to end, so the wait lets go of it.
  void close(const std::vector<Interpreter*>& closing) {
    {
      std::lock_guard lock(mutex_);
      for (Interpreter* interpreter : closing) interpreter->open = false;
      if (!delivering_to_closed()) return;
    }
    // Made before the lock, so the lock is let go before the interpreter lock is taken back.
    struct Released {
      PyThreadState* saved = PyEval_SaveThread();
      ~Released() { PyEval_RestoreThread(saved); }
    } released;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !delivering_to_closed(); });
  }

 private:
  struct Pending {
    Interpreter* to = nullptr;
    Job job;
  };

  static void* main(void* self) {
    static_cast<CompletionThread*>(self)->run();
    return nullptr;
  }

  bool delivering_to_closed() const { return delivering_ != nullptr && !delivering_->open; }

  void run() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        next = std::move(jobs_.front());
        jobs_.pop_front();
        // Checked under the lock the exit hook takes: past this point the hook waits for
        // the job. A job for an interpreter that exits is dropped here and its references
        // leaked on purpose: nothing of Python may be touched any more.
        if (!next.to->open) continue;
        delivering_ = next.to;
      }
      // A thread state of the operation's own interpreter, made for this job alone.
      if (PyThreadState* thread = PyThreadState_New(next.to->state)) {
        PyEval_RestoreThread(thread);
        next.job();
        PyThreadState_Clear(thread);
        PyEval_SaveThread();
        PyThreadState_Delete(thread);
      }
      {
        std::lock_guard lock(mutex_);
        delivering_ = nullptr;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Pending> jobs_;
  Interpreter* delivering_ = nullptr;  // the interpreter of the job that runs
};

struct Shared {
  std::shared_ptr<runtime::Runtime> runtime;
  CompletionThread completions;
};

// Built by the first call in each process that needs it and never torn down: operations may
// still be in flight when the process exits, and nothing may join their threads then. Written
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
  if (!fresh->completions.start()) {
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

// Every interpreter that imported this module, by id, guarded by the interpreter lock.
// Never destroyed, like the shared state.
auto& g_interpreters = *new std::unordered_map<std::int64_t, Interpreter*>();

// The main interpreter's id: its exit ends every interpreter of the process with it.
constexpr std::int64_t kMainInterpreter = 0;

Interpreter* current_interpreter() {
  auto found = g_interpreters.find(PyInterpreterState_GetID(PyInterpreterState_Get()));
  return found == g_interpreters.end() ? nullptr : found->second;
}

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
      if (cancel->left_in_parent) Py_RETURN_NONE;  // its strand has no worker here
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
  // The call runs Python code, which may hand the interpreter lock to another thread. The
  // exit hook waits for this delivery to end, but an interpreter whose exit hooks were
  // cleared finalizes regardless and ends this thread inside the call, by an unwind that must
  // find no reference to drop on its way out. So the references are dropped by hand, once
  // the call has returned.
  PyObject* held[] = {schedule.release(), args.release(), kwargs.release(), value.release()};
  // A loop closed meanwhile refuses the call; the outcome then has nowhere to go.
  PyObject* scheduled = PyObject_Call(held[0], held[1], held[2]);
  if (scheduled == nullptr) PyErr_Clear();
  Py_XDECREF(scheduled);
  for (PyObject* ref : held) Py_DECREF(ref);
}

constexpr const char* kLeftInParent =
    "The operation was running when the process forked: it goes on in the parent only";

// os.register_at_fork(after_in_child=...): the operations running at the fork stayed with
// the parent's threads, so their futures here fail at once instead of never completing.
PyObject* fail_running_in_child(PyObject*, PyObject*) {
  auto running = std::move(g_running);
  g_running.clear();
  for (auto& [_, op] : running) {
    op.cancel->left_in_parent = true;
    std::move_only_function<PyObject*()> produce = []() -> PyObject* {
      PyErr_SetString(PyExc_RuntimeError, kLeftInParent);
      return nullptr;
    };
    deliver(*op.cancel, op.target, produce);
    op.target.release();
  }
  Py_RETURN_NONE;
}

PyMethodDef fail_running_in_child_def = {"_fail_running_in_child", &fail_running_in_child,
                                         METH_NOARGS, nullptr};

// The exit hook of an interpreter, run by atexit before the interpreter is torn down: from
// then on no outcome is delivered to it, and one being delivered has ended when this returns.
PyObject* close_interpreter(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    const std::int64_t exiting = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::vector<Interpreter*> closing;
    for (auto& [id, interpreter] : g_interpreters) {
      if (exiting == kMainInterpreter || id == exiting) closing.push_back(interpreter);
    }
    Shared* shared = g_shared.load();
    if (shared != nullptr && !shared->runtime->inherited()) {
      shared->completions.close(closing);
    } else {
      // No completion thread of this process reads the flags.
      for (Interpreter* interpreter : closing) interpreter->open = false;
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef close_interpreter_def = {"_close_interpreter", &close_interpreter, METH_NOARGS,
                                     nullptr};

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
  PyInterpreterState* state = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(state);
  if (id < 0) return false;
  if (g_interpreters.contains(id)) return true;  // another instance of the module did
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef hook(atexit ? PyCFunction_NewEx(&close_interpreter_def, nullptr, nullptr) : nullptr);
  PyRef registered(hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr);
  if (!registered) return false;
  g_interpreters.emplace(id, new Interpreter{state});
  return true;
}

bool begin(Target& target, std::shared_ptr<Cancellation>& cancel) {
  Interpreter* here = current_interpreter();
  if (here == nullptr || !here->open) {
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

  target.interpreter = here;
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
  Interpreter* to = target.interpreter;
  g_shared.load()->completions.push(
      to, [cancel = std::move(cancel), target, produce = std::move(produce)]() mutable {
        g_running.erase(cancel.get());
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
