#include "db_thread.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kolv/runtime/process.hpp"

namespace kolv::history {

bool DbThread::Queue::push(Job job) {
  {
    std::lock_guard lock(mutex);
    if (closed) return false;
    jobs.push_back(std::move(job));
  }
  ready.notify_one();
  return true;
}

std::optional<DbThread::Job> DbThread::Queue::pop() {
  std::unique_lock lock(mutex);
  ready.wait(lock, [this] { return closed || !jobs.empty(); });
  if (jobs.empty()) return std::nullopt;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  return job;
}

void DbThread::Queue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  ready.notify_one();
}

void DbThread::run(std::shared_ptr<Queue> queue, OpenStep open,
                   runtime::OneShot<DbResult<void>>::Sender opened) {
  // Every call into SQLite sits in a fork-quiet section: a child forked meanwhile must not
  // inherit SQLite's own mutexes (its allocator's, above all) held by this thread.
  auto conn = [&] {
    runtime::ForkQuietSection quiet;
    return open();
  }();
  if (!conn) {
    opened.send(std::unexpected(std::move(conn.error())));
    return;
  }
  opened.send({});
  while (auto job = queue->pop()) {
    runtime::ForkQuietSection quiet;
    (*job)(*conn);
  }
  runtime::ForkQuietSection quiet;
  Connection closing = std::move(*conn);  // closed here, inside the section
}

Task<std::shared_ptr<DbThread>> DbThread::start(OpenStep open) {
  runtime::OneShot<DbResult<void>> opened(co_await asio::this_coro::executor);
  // The handle exists before the thread does, so that however this coroutine ends (a
  // failed open, or its caller dropping it mid-wait) the thread is closed and joined.
  std::shared_ptr<DbThread> handle(new DbThread(std::make_shared<Queue>()));
  try {
    handle->thread_ = std::thread(&DbThread::run, handle->queue_, std::move(open), opened.sender());
  } catch (const std::system_error& e) {
    co_return fail(
        KolvError::sqlite(fmt::format("cannot start the database thread: {}", e.what())));
  }

  auto outcome = co_await opened.receive();
  if (!outcome) co_return fail(KolvError::db_thread_closed());
  if (!*outcome) co_return fail(KolvError::sqlite(std::move(outcome->error().message)));
  co_return handle;
}

DbThread::~DbThread() {
  queue_->close();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Only a job's own closure can hold the last handle, and the store's jobs hold values
    // alone, so the store never comes here. Whoever does must keep the executors of the jobs
    // still queued alive until the thread ends: it drops their reply channels as it goes.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace kolv::history
