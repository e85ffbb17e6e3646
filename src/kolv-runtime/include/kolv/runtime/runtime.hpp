// Runtime: a pool of worker threads running one io_context, with the helpers that run
// operations on it (a strand per operation, joins, blocking a foreign thread on a task).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kolv/runtime/context_executor.hpp"
#include "kolv/runtime/process.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/telemetry/context.hpp"

namespace kolv::runtime {

using Executor = asio::io_context::executor_type;
// An operation's strand, carrying the operation's own span context.
using Strand = ContextExecutor<asio::strand<Executor>>;

class Runtime {
 public:
  // Starts `threads` workers (0: one per usable CPU, see cpus.hpp). Fails when a thread
  // cannot be started.
  static std::expected<std::shared_ptr<Runtime>, std::string> start(std::size_t threads = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  Executor executor() { return context_->get_executor(); }
  // A fresh strand with a fresh span context: one per operation, so its joins never run on
  // two threads at once and what it records nests under its own spans only.
  Strand make_strand() {
    return Strand(asio::make_strand(*context_), std::make_shared<telemetry::TaskContext>());
  }
  std::size_t worker_count() const { return workers_.size(); }
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;
  // True in a process forked from the one that started it: no worker runs here, so nothing
  // posted to it would ever run. Such a runtime is left as it is when destroyed.
  bool inherited() const { return generation_ != process_generation(); }

  // For a process about to exit: stops the workers at their next handler boundary and waits
  // up to `bound` for every one to return, joining them; true when all have. Operations in
  // flight are abandoned (never resumed, never completed) and nothing posted runs any more,
  // so no worker is still inside a library whose exit handlers run next. Not from a worker.
  bool halt(std::chrono::milliseconds bound);

 private:
  Runtime() = default;

  // Counts the workers that have returned from run(), shared with them.
  struct Exits {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };

  // Shared with the workers: when the last handle goes on a worker thread, that worker is
  // still inside run() and must not return into a destroyed context.
  std::shared_ptr<asio::io_context> context_ = std::make_shared<asio::io_context>();
  std::unique_ptr<asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
  ProcessGeneration generation_ = process_generation();
};

// Runs `task` on its own strand of `runtime` and blocks the calling (foreign) thread until
// it ends. An exception escaping the task is rethrown here.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime.make_strand(), std::move(task),
                 [&promise](std::exception_ptr error, T value) {
                   if (error)
                     promise.set_exception(error);
                   else
                     promise.set_value(std::move(value));
                 });
  return future.get();
}

// The executor for a task started from inside the running one: the same scheduling, with a
// span context of its own that starts at the running task's current span. Branches never
// share a context, so a span one of them opens is never the parent of the other's records.
asio::any_io_executor branch_executor(const asio::any_io_executor& running);

// Polls two tasks side by side on the current executor (the operation's strand) and
// returns both results once both have run to their end. A failure of one cuts nothing
// short: errors are values. Cancellation of the caller reaches both. Both nest under the
// caller's current span.
template <class A, class B>
asio::awaitable<std::tuple<A, B>> join(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, error_a, result_a, error_b, result_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(branch_executor(ex), std::move(a), asio::deferred),
          asio::co_spawn(branch_executor(ex), std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (error_a) std::rethrow_exception(error_a);
  if (error_b) std::rethrow_exception(error_b);
  co_return std::tuple<A, B>{std::move(result_a), std::move(result_b)};
}

}  // namespace kolv::runtime
