#include "db_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "history_fixture.hpp"
#include "kolv/testing/fork.hpp"

namespace kolv::history::testing {
namespace {

using ::testing::ElementsAreArray;

class DbThreadTest : public HistoryTest {
 protected:
  std::shared_ptr<DbThread> start_in_memory() {
    DbThread::OpenStep open = [] { return Connection::open(":memory:", {}); };
    auto thread = run(DbThread::start(std::move(open)));
    if (!thread) {
      ADD_FAILURE() << thread.error().display();
      return nullptr;
    }
    return *thread;
  }

  static Task<int> call_value(std::shared_ptr<DbThread> thread, int value) {
    auto job = [value](Connection&) -> DbResult<int> { return value; };
    co_return co_await DbThread::call<int>(std::move(thread), std::move(job));
  }
};

TEST_F(DbThreadTest, JobsRunOneAtATimeInArrivalOrder) {
  // Declared before the thread, so destroyed after it: the database thread may drop the last
  // reference to a reply channel, which needs the callers' context, until it is joined.
  asio::io_context callers;
  auto thread = start_in_memory();
  constexpr int kJobs = 300;
  std::vector<int> order;  // touched by the database thread only, read after it is done
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::optional<Result<int>>> replies(kJobs);

  for (int i = 0; i < kJobs; ++i) {
    auto job = [i, &order, &running, &overlapped](Connection&) -> DbResult<int> {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      running.fetch_sub(1);
      return i * 10;
    };
    asio::co_spawn(callers, DbThread::call<int>(thread, std::move(job)),
                   [&replies, i](std::exception_ptr, Result<int> r) { replies[i] = std::move(r); });
  }
  callers.run();

  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_THAT(order, ElementsAreArray(expected));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(replies[i] && *replies[i]) << i;
    EXPECT_EQ(**replies[i], i * 10);
  }
}

TEST_F(DbThreadTest, OpenAndJobsRunOnTheThreadAndCallersResumeOnTheirExecutor) {
  std::thread::id open_thread;
  DbThread::OpenStep open = [&open_thread] {
    open_thread = std::this_thread::get_id();
    return Connection::open(":memory:", {});
  };
  auto thread = run(DbThread::start(std::move(open))).value();

  std::vector<std::thread::id> job_threads;
  std::vector<bool> resumed_on_worker;
  auto caller = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      auto job = [&job_threads](Connection&) -> DbResult<void> {
        job_threads.push_back(std::this_thread::get_id());
        return {};
      };
      auto done = co_await DbThread::call<void>(thread, std::move(job));
      EXPECT_TRUE(done);
      resumed_on_worker.push_back(runtime_->on_worker_thread());
    }
    co_return true;
  };
  ASSERT_TRUE(run(caller()));

  EXPECT_NE(open_thread, std::thread::id());
  EXPECT_THAT(job_threads, ElementsAreArray({open_thread, open_thread, open_thread}));
  EXPECT_THAT(resumed_on_worker, ElementsAreArray({true, true, true}));
}

TEST_F(DbThreadTest, FailedJobsAreReportedAndTheThreadGoesOn) {
  auto thread = start_in_memory();
  struct Case {
    const char* name;
    std::function<DbResult<int>()> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"database error", [] { return std::unexpected(DbError{"disk I/O error"}); },
       "SQLite error: Error(\"disk I/O error\")"},
      {"quotes kept verbatim", [] { return std::unexpected(DbError{"near \"x\": syntax error"}); },
       "SQLite error: Error(\"near \"x\": syntax error\")"},
      {"exception", []() -> DbResult<int> { throw std::runtime_error("out of luck"); },
       "SQLite error: Error(\"out of luck\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = [body = c.body](Connection&) { return body(); };
    auto reply = run(DbThread::call<int>(thread, std::move(job)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), c.error);
    EXPECT_EQ(run(call_value(thread, 7)), Result<int>(7));
  }
}

TEST_F(DbThreadTest, FailedOpenEndsTheThread) {
  auto token = std::make_shared<int>(0);
  DbThread::OpenStep open = [token]() -> DbResult<Connection> {
    return std::unexpected(DbError{"unable to open database file: /x/y.db"});
  };
  auto thread = run(DbThread::start(std::move(open)));
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().display(), "SQLite error: unable to open database file: /x/y.db");
  // The open step went with its thread, which start joined before returning.
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(DbThreadTest, AbandonedCallsStillRunAndDroppingJoinsAfterTheQueueDrains) {
  auto thread = start_in_memory();
  constexpr int kJobs = 500;
  std::latch gate(1);
  std::atomic<int> ran{0};
  std::vector<int> order;

  asio::io_context callers;
  std::vector<asio::cancellation_signal> signals(kJobs + 1);
  auto blocker = [&gate, &ran](Connection&) -> DbResult<int> {
    gate.wait();
    ++ran;
    return 0;
  };
  asio::co_spawn(callers, DbThread::call<int>(thread, std::move(blocker)),
                 asio::bind_cancellation_slot(signals[0].slot(), asio::detached));
  for (int i = 1; i <= kJobs; ++i) {
    auto job = [i, &ran, &order](Connection&) -> DbResult<int> {
      order.push_back(i);
      ++ran;
      return i;
    };
    asio::co_spawn(callers, DbThread::call<int>(thread, std::move(job)),
                   asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
  }
  callers.poll();  // every call has queued its job; the first one holds the thread
  for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
  callers.poll();  // every caller has stopped waiting and let go of its handle
  EXPECT_EQ(ran.load(), 0);

  gate.count_down();
  thread.reset();  // closes the queue and joins once every queued job has run

  EXPECT_EQ(ran.load(), kJobs + 1);
  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_THAT(order, ElementsAreArray(expected));
}

TEST_F(DbThreadTest, LastHandleDroppedOnTheThreadItselfClosesWithoutDeadlock) {
  // The open step lives until the thread function returns: its end marks the thread's.
  std::latch thread_ended(1);
  struct Notifier {
    std::latch& latch;
    ~Notifier() { latch.count_down(); }
  };
  DbThread::OpenStep open = [notifier = std::make_shared<Notifier>(thread_ended)] {
    return Connection::open(":memory:", {});
  };
  auto thread = run(DbThread::start(std::move(open))).value();

  constexpr int kJobs = 100;
  std::latch gate(1);
  std::vector<int> order;
  asio::io_context callers;
  std::vector<asio::cancellation_signal> signals(kJobs + 1);
  // The first job's closure keeps a handle; once every caller has gone it is the last one,
  // so the handle dies on the database thread with the other jobs still queued behind it.
  auto holder = [&gate, keep = thread](Connection&) -> DbResult<int> {
    gate.wait();
    return 0;
  };
  asio::co_spawn(callers, DbThread::call<int>(thread, std::move(holder)),
                 asio::bind_cancellation_slot(signals[0].slot(), asio::detached));
  for (int i = 0; i < kJobs; ++i) {
    auto job = [i, &order](Connection&) -> DbResult<int> {
      order.push_back(i);
      return i;
    };
    asio::co_spawn(callers, DbThread::call<int>(thread, std::move(job)),
                   asio::bind_cancellation_slot(signals[i + 1].slot(), asio::detached));
  }
  callers.poll();
  for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
  callers.poll();
  thread.reset();

  gate.count_down();
  thread_ended.wait();

  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_THAT(order, ElementsAreArray(expected));
}

// A job still running when the process forks has ended before the child is made, so the
// locks it takes (SQLite's, here a mutex of the test's) are free in the child. The job lets go
// once the parent has the child's report, or after a second, whichever comes first.
TEST_F(DbThreadTest, AForkWaitsForTheRunningJobSoItsLocksAreFreeInTheChild) {
  asio::io_context callers;
  auto thread = start_in_memory();
  std::mutex library_lock;
  std::mutex m;
  std::condition_variable changed;
  bool holding = false;
  bool reported = false;
  auto job = [&](Connection&) -> DbResult<int> {
    std::lock_guard held(library_lock);
    std::unique_lock lock(m);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(1), [&] { return reported; });
    return 1;
  };
  std::optional<Result<int>> reply;
  asio::co_spawn(callers, DbThread::call<int>(thread, std::move(job)),
                 [&reply](std::exception_ptr, Result<int> r) { reply = std::move(r); });
  std::thread caller([&callers] { callers.run(); });
  {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return holding; });
  }
  const std::string report =
      kolv::testing::report_from_child([&] { return library_lock.try_lock() ? "free" : "held"; });
  {
    std::lock_guard lock(m);
    reported = true;
  }
  changed.notify_all();
  caller.join();
  EXPECT_EQ(report, "free");
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, 1);
}

}  // namespace
}  // namespace kolv::history::testing
