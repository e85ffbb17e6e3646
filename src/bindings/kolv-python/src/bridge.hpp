// The asyncio bridge of the awaitable engine class: runs one engine operation on the
// process-wide runtime and delivers its outcome to an asyncio future on the caller's loop.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "kolv/runtime/runtime.hpp"
#include "kolv/runtime/task.hpp"
#include "py.hpp"
#include "types.hpp"

namespace kolv::python::bridge {

// The Python side of one call: strong references to the loop, the future and the caller's
// context. Copies share the references; release() gives them up once, with the interpreter
// lock held, by whoever takes the operation out of the running set.
struct Target {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  void release();
};

// What the future's done-callback and the running task share.
struct Cancellation {
  explicit Cancellation(runtime::Strand s) : strand(std::move(s)) {}
  runtime::Strand strand;  // the operation's strand: the signal is emitted only there
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
  bool finished = false;  // set and read on the strand only
  // With the interpreter lock: the task never runs again here (it stayed in the parent of a
  // fork, or the runtime stopped at exit).
  bool abandoned = false;
};

// Once, from the module's execution step: registers the exit hook that answers the operations
// still running and stops the shared runtime before the interpreter is torn down. False with a
// Python error set.
bool watch_exit();

// Finds the running loop of the calling thread, builds the shared runtime on its first use in
// this process (a forked child builds its own), and makes the future with its done-callback.
// The operation counts as running until finish() has delivered it; a forked child fails the
// futures of those still running at the fork, and the exit hook those still running at exit.
// Refused once the exit hook has run. False with a Python error set on failure.
bool begin(Target& target, std::shared_ptr<Cancellation>& cancel);

// The shared runtime of this process; only once begin() has succeeded in it.
std::shared_ptr<runtime::Runtime> shared_runtime();

// Queues the delivery of an outcome: on the completion thread, with the interpreter lock,
// `produce` makes the value (or returns nullptr with an error set, delivered as the
// exception) and the loop is asked to complete the future. Once the exit hook has run, the
// outcome is dropped instead (the hook has answered the future already).
void finish(std::shared_ptr<Cancellation> cancel, Target target,
            std::move_only_function<PyObject*()> produce);

// Raises the panic exception for an exception that escaped an operation; returns nullptr.
PyObject* raise_escaped(std::exception_ptr error);

// Spawns `task` and returns the future it completes (a new reference), or nullptr with an
// error set when there is no running loop. `to_python` turns the value into a Python object.
template <class T, class ToPython>
PyObject* spawn(asio::awaitable<Result<T>> task, ToPython to_python) {
  Target target;
  std::shared_ptr<Cancellation> cancel;
  if (!begin(target, cancel)) return nullptr;
  PyObject* future = Py_NewRef(target.future);
  auto on_done = [cancel, target, to_python](std::exception_ptr error, Result<T> result) {
    cancel->finished = true;
    // Handed on from a later turn of the strand: the coroutine has not finished unwinding
    // yet, and the signal it is connected to must outlive it.
    asio::post(cancel->strand, [cancel, target, to_python, error,
                                result = std::move(result)]() mutable {
      finish(cancel, target, [to_python, error, result = std::move(result)]() mutable -> PyObject* {
        if (error) return raise_escaped(error);
        if (!result) return raise_kolv_error(result.error());
        if constexpr (std::is_void_v<T>) {
          Py_RETURN_NONE;
        } else {
          return to_python(std::move(*result));
        }
      });
    });
  };
  asio::co_spawn(cancel->strand, std::move(task),
                 asio::bind_cancellation_slot(cancel->signal.slot(), std::move(on_done)));
  return future;
}

}  // namespace kolv::python::bridge
