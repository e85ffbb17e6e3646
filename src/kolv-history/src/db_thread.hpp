// DbThread: the database thread of one history store. It owns the store's one SQLite
// connection and runs jobs from an unbounded queue strictly one after another, in arrival
// order, replying to each through its own one-shot channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "connection.hpp"
#include "kolv/runtime/oneshot.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::history {

class DbThread {
 public:
  using OpenStep = std::move_only_function<DbResult<Connection>()>;

  // Starts the thread, runs `open` there and awaits its outcome. An open that fails is the
  // SQLite error of that failure; the thread has then ended.
  static Task<std::shared_ptr<DbThread>> start(OpenStep open);

  // Queues `job` (a callable taking Connection& and returning DbResult<T>) and awaits its
  // reply on the caller's executor. The handle is taken by value so an awaiting caller keeps
  // the thread alive. A caller that stops waiting does not withdraw the job: it still runs
  // and its reply is dropped.
  template <class T, class Fn>
  static Task<T> call(std::shared_ptr<DbThread> thread, Fn job);

  // Closes the queue: jobs already queued still run, then the connection closes and the
  // thread ends. Joins it, unless the last handle goes on the thread itself.
  ~DbThread();
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

 private:
  using Job = std::move_only_function<void(Connection&)>;

  // Shared with the thread, so that a thread left detached never touches a freed handle.
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    bool closed = false;

    bool push(Job job);
    // The next job, or nothing once closed and drained.
    std::optional<Job> pop();
    void close();
  };

  explicit DbThread(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  static void run(std::shared_ptr<Queue> queue, OpenStep open,
                  runtime::OneShot<DbResult<void>>::Sender opened);

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

template <class T, class Fn>
Task<T> DbThread::call(std::shared_ptr<DbThread> thread, Fn job) {
  using Reply = DbResult<T>;
  static_assert(std::is_same_v<std::invoke_result_t<Fn&, Connection&>, Reply>);

  runtime::OneShot<Reply> reply(co_await asio::this_coro::executor);
  const bool queued = thread->queue_->push(
      [job = std::move(job), sender = reply.sender()](Connection& conn) mutable {
        // An exception must not end the thread: it fails this job alone.
        auto outcome = [&]() -> Reply {
          try {
            return job(conn);
          } catch (const std::exception& e) {
            return std::unexpected(DbError{e.what()});
          }
        }();
        sender.send(std::move(outcome));
      });
  if (!queued) co_return fail(KolvError::db_thread_closed());

  auto outcome = co_await reply.receive();
  if (!outcome) co_return fail(KolvError::db_thread_closed());
  if (!*outcome) co_return fail(KolvError::db_thread_job_failed(outcome->error().message));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace kolv::history
