/*
 * Checks with_retry and RetryPolicy without real time. ManualClock records each sleep it is asked
 * for and moves its own time on by that amount, so run() can drive with_retry to the end on one
 * io_context and hand back the waits. The wait tests pin the schedule: 1 ms doubled per retry,
 * scaled by 1 + 0.42 × spread, then capped at 60 s. No attempt starts once its wait would pass
 * max_elapsed. Other tests check which errors are retried and which server codes count as stale
 * routes.
 */
#include "kolv/bolt/retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kolv::bolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock whose sleeps return at once and move its time on by the amount asked.
class ManualClock final : public RetryClock {
 public:
  // Only sleep moves t_, so the elapsed time with_retry sees is exactly the sum of the recorded
  // sleeps.
  std::chrono::steady_clock::time_point now() override { return t_; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    t_ += d;
    co_return;
  }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point t_{};
};

struct Run {
  int attempts = 0;
  // Starts as a value and is overwritten when the coroutine finishes.
  BoltResult<int> result = 0;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Runs with_retry over attempts that fail with `error` `failures` times (-1: always), then
// succeed with 7.
Run run(BoltError error, int failures, std::vector<double> spreads,
        std::chrono::nanoseconds max_elapsed = 60s) {
  auto clock = std::make_shared<ManualClock>();
  RetryPolicy policy;
  policy.clock = clock;
  policy.max_elapsed = max_elapsed;
  std::size_t next = 0;
  // Spreads are handed out in order and repeat, so {-1, 0, 1} gives retries -1, 0, 1, -1, and so
  // on; an empty list gives 0 every time.
  policy.spread = [&] { return spreads.empty() ? 0.0 : spreads[next++ % spreads.size()]; };
  Run out;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Everything is captured by reference; this holds only because io.run() below blocks until
        // the coroutine has ended.
        out.result = co_await with_retry<int>(policy, [&]() -> asio::awaitable<BoltResult<int>> {
          ++out.attempts;
          // With failures 3, attempts 1 to 3 fail and the 4th returns 7; with -1 the condition
          // never holds, so every attempt fails.
          if (failures >= 0 && out.attempts > failures) co_return 7;
          co_return std::unexpected(error);
        });
      },
      asio::detached);
  // ManualClock's sleeps complete at once, so this returns as soon as with_retry succeeds or gives
  // up.
  io.run();
  out.sleeps = clock->sleeps;
  return out;
}

const BoltError transient =
    BoltError::server("Neo.TransientError.Transaction.DeadlockDetected", "deadlock");

TEST(BoltRetry, WaitsStartAtOneMillisecondDoubleSpreadAndCap) {
  RetryPolicy p;
  struct Case {
    int retry;
    double spread;
    std::chrono::nanoseconds wait;
  };
  // Worked cases: retry 3 with spread 0.5 is 8 ms × 1.21 = 9.68 ms. Retry 16 with spread -1 is
  // 65.536 s × 0.58 = 38.01088 s. That second case shows the spread is applied before the 60 s
  // cap, not after it.
  const Case cases[] = {
      {0, 0.0, 1ms},          {0, -1.0, 580us},   {0, 1.0, 1420us},      {1, 0.0, 2ms},
      {3, 0.5, 9680us},       {15, 0.0, 32768ms}, {15, 1.0, 46530560us}, {16, 0.0, 60s},
      {16, -1.0, 38010880us}, {30, 1.0, 60s},     {0, 2.0, 1420us},  // the spread source is clamped
                                                                     // to [-1, 1]
  };
  for (const auto& c : cases) EXPECT_EQ(p.wait(c.retry, c.spread), c.wait) << c.retry;
}

TEST(BoltRetry, TransientFailuresAreRetriedUntilSuccess) {
  // Retries 0, 1, 2 get spreads -1, 0, 1: 1 ms × 0.58, 2 ms × 1, and 4 ms × 1.42 = 5.68 ms.
  auto r = run(transient, 3, {-1.0, 0.0, 1.0});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(*r.result, 7);
  EXPECT_EQ(r.attempts, 4);
  ASSERT_EQ(r.sleeps.size(), 3u);
  EXPECT_EQ(r.sleeps[0], 580us);
  EXPECT_EQ(r.sleeps[1], 2ms);
  EXPECT_EQ(r.sleeps[2], 5680us);
}

TEST(BoltRetry, NonTransientFailuresAreNotRetried) {
  // Every attempt fails, yet each of these errors must end the run after one attempt, with no
  // sleep and the error passed back unchanged.
  const BoltError cases[] = {
      BoltError::server("Neo.ClientError.Statement.SyntaxError", "bad"),
      BoltError::server("Neo.TransientError.Transaction.Terminated", "stopped by a client"),
      BoltError::server("Neo.TransientError.Transaction.LockClientStopped", "stopped"),
      BoltError::server("Neo.DatabaseError.General.UnknownError", "boom"),
      // A stale route goes again only where the client can pick another writer.
      BoltError::server("Neo.ClientError.Cluster.NotALeader", "not the leader"),
      BoltError::connection("connection to 127.0.0.1:1 lost while receiving"),
      BoltError::protocol("PackStream: truncated input"),
  };
  for (const auto& e : cases) {
    auto r = run(e, -1, {});
    EXPECT_EQ(r.attempts, 1) << e.display();
    EXPECT_TRUE(r.sleeps.empty()) << e.display();
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().display(), e.display());
  }
}

TEST(BoltRetry, StaleRoutesAreTheRefusalsOfAServerThatNoLongerWrites) {
  struct Case {
    BoltError error;
    bool stale;
  };
  const Case cases[] = {
      {BoltError::server("Neo.ClientError.Cluster.NotALeader", "no"), true},
      {BoltError::server("Neo.ClientError.General.ForbiddenOnReadOnlyDatabase", "no"), true},
      {BoltError::server("Neo.ClientError.Statement.SyntaxError", "no"), false},
      {BoltError::server("Neo.TransientError.General.DatabaseUnavailable", "no"), false},
      // Only the server's own answer names a stale route.
      {BoltError::connection("Neo.ClientError.Cluster.NotALeader"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.stale_route(), c.stale) << c.error.display();
}

TEST(BoltRetry, NoAttemptStartsLaterThanTheTimeLimit) {
  struct Case {
    double spread;
    std::size_t waits;
  };
  // Spread 0: 1 + 2 + ... + 16384 ms = 32.767 s, and the next 32.768 s would pass 60 s.
  // Spread +1: 1.42 times each; the 16th wait passes the limit as well.
  const Case cases[] = {{0.0, 15}, {1.0, 15}, {-1.0, 16}};
  for (const auto& c : cases) {
    auto r = run(transient, -1, {c.spread});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().transient());
    EXPECT_EQ(r.sleeps.size(), c.waits) << c.spread;
    EXPECT_EQ(r.attempts, static_cast<int>(c.waits) + 1);
    std::chrono::nanoseconds total{};
    for (auto s : r.sleeps) total += s;
    EXPECT_LE(total, 60s);
  }
}

TEST(BoltRetry, NoSingleWaitExceedsSixtySeconds) {
  // With 600 s and spread 1, the first 16 waits add ≈93.1 s. Every later wait is capped at 60 s,
  // so there are more than 17 waits and the last one equals the cap.
  auto r = run(transient, -1, {1.0}, 600s);
  ASSERT_GT(r.sleeps.size(), 17u);
  EXPECT_EQ(r.sleeps.back(), 60s);
  for (auto s : r.sleeps) EXPECT_LE(s, 60s);
}

TEST(BoltRetry, DefaultSpreadStaysWithinBounds) {
  RetryPolicy p;
  for (int i = 0; i < 1000; ++i) {
    // Retry 2 has a 4 ms base, so these bounds are 4 ms × 0.58 and 4 ms × 1.42. They hold only if
    // next_spread stays within [-1, 1] or is clamped there.
    const auto w = p.wait(2, p.next_spread());
    EXPECT_GE(w, 2320us);
    EXPECT_LE(w, 5680us);
  }
}

}  // namespace
}  // namespace kolv::bolt
