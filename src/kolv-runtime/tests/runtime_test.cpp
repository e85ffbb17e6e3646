/*
 * Exercises the runtime end to end: worker startup and halt, block_on from a thread outside the
 * pool, join over two tasks, and the OneShot channel. Each test starts its own Runtime with
 * start_runtime and drives coroutines into it with block_on. Work is moved off a worker and back
 * in two ways. The yield helper resumes through the scheduler, and value_from_plain_thread waits
 * on a OneShot filled by a std::jthread. Together they force real suspensions, thread hops and
 * interleaving, so the tests check ordering and completion rather than only return values.
 */
#include "kolv/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolv/runtime/oneshot.hpp"

namespace kolv::runtime {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only appear in functions
// returning void, and this helper returns the runtime.
std::shared_ptr<Runtime> start_runtime(std::size_t threads = 4) {
  auto rt = Runtime::start(threads);
  EXPECT_TRUE(rt) << rt.error();
  return *rt;
}

// Gives the executor a turn: a suspension point that resumes through the scheduler.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Suspends until a plain thread (not a worker) sends `value`.
asio::awaitable<std::optional<int>> value_from_plain_thread(int value) {
  // The channel resumes its receiver on the awaiting coroutine's own executor, so the reply comes
  // back onto the caller's strand.
  OneShot<int> shot(co_await asio::this_coro::executor);
  // The sender may run before or after receive() suspends; the jthread lives in the coroutine
  // frame and is joined when the frame is destroyed.
  std::jthread sender([s = shot.sender(), value]() mutable { s.send(value); });
  co_return co_await shot.receive();
}

TEST(Runtime, StartsTheRequestedWorkers) {
  auto rt = start_runtime(3);
  EXPECT_EQ(rt->worker_count(), 3u);
  EXPECT_FALSE(rt->on_worker_thread());
  // The lambda runs inside the runtime, so on_worker_thread is observed from a worker while the
  // test thread itself reported false just above.
  const bool on_worker = block_on(
      *rt, [](Runtime& r) -> asio::awaitable<bool> { co_return r.on_worker_thread(); }(*rt));
  EXPECT_TRUE(on_worker);
}

// At process exit: the workers end although an operation is still suspended, and nothing
// posted afterwards runs; the runtime can still be dropped.
TEST(Runtime, HaltEndsTheWorkersAndAbandonsWhatIsInFlight) {
  auto rt = start_runtime(3);
  // Lives in the runtime's context, so it goes first.
  std::optional<OneShot<int>> never(std::in_place, rt->executor());
  std::atomic<bool> started{false};
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      rt->make_strand(),
      [](OneShot<int>& shot, std::atomic<bool>& started,
         std::atomic<bool>& resumed) -> asio::awaitable<void> {
        started = true;
        started.notify_all();
        co_await shot.receive();
        resumed = true;
      }(*never, started, resumed),
      asio::detached);
  // Blocks until the coroutine has begun on a worker, so halt() is reached with an operation
  // actually in flight.
  started.wait(false);

  // Five seconds bounds the wait for the workers to join; a true result is required even though
  // the coroutine never finishes.
  EXPECT_TRUE(rt->halt(std::chrono::seconds(5)));
  std::atomic<bool> ran{false};
  asio::post(rt->executor(), [&ran] { ran = true; });
  // Sending after halt must not resume the suspended coroutine, because no worker remains to run
  // it.
  never->sender().send(1);
  // The workers are joined: no thread is left that could run either.
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(resumed.load());
  never.reset();
  rt.reset();
}

TEST(Runtime, BlockOnFromAForeignThreadGetsTheResultOfATaskThatHoppedThreads) {
  auto rt = start_runtime();
  struct Seen {
    std::optional<int> value;
    bool resumed_on_worker = false;
    std::thread::id resumed_on;
  };
  // Recorded so the test can show the coroutine did not finish on the thread that called block_on.
  const auto caller = std::this_thread::get_id();
  Seen seen = block_on(*rt, [](Runtime& r) -> asio::awaitable<Seen> {
    Seen s;
    // The value arrives from a plain thread, yet the coroutine must come back on a worker, not on
    // that sender thread.
    s.value = co_await value_from_plain_thread(42);
    s.resumed_on_worker = r.on_worker_thread();
    s.resumed_on = std::this_thread::get_id();
    co_return s;
  }(*rt));
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.resumed_on_worker);
  EXPECT_NE(seen.resumed_on, caller);
}

TEST(Runtime, BlockOnRethrowsAnEscapingException) {
  auto rt = start_runtime(1);
  auto throwing = []() -> asio::awaitable<int> {
    // Suspends first, so the exception escapes after a real resumption rather than during the
    // first step.
    co_await yield();
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(block_on(*rt, throwing()), std::runtime_error);
  // The runtime stays usable.
  EXPECT_EQ(block_on(*rt, []() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(Join, AFailingSideDoesNotCutTheOtherShort) {
  auto rt = start_runtime();
  struct Outcome {
    Result<int> failed{0};
    Result<int> finished{0};
    bool other_done_after_suspending = false;
  };
  // Both argument orders are run, because join must wait for the slow side whether the failing
  // side is first or second.
  for (bool failing_side_first : {true, false}) {
    Outcome outcome = block_on(*rt, [](bool first) -> asio::awaitable<Outcome> {
      Outcome o;
      auto failing = []() -> Task<int> {
        co_return fail(KolvError::llm("HTTP 500: Internal Server Error"));
      };
      auto slow = [](bool& done) -> Task<int> {
        co_await yield();
        // The plain thread sends 7 well after the failing side has completed; 7 * 6 gives the
        // expected 42.
        auto v = co_await value_from_plain_thread(7);  // resumed long after the failure
        co_await yield();
        // Set only after two further suspensions, so a join that returned on the first failure
        // would leave it false.
        done = true;
        co_return v.value_or(-1) * 6;
      };
      if (first) {
        auto [a, b] = co_await join(failing(), slow(o.other_done_after_suspending));
        o.failed = std::move(a);
        o.finished = std::move(b);
      } else {
        auto [a, b] = co_await join(slow(o.other_done_after_suspending), failing());
        o.finished = std::move(a);
        o.failed = std::move(b);
      }
      co_return o;
    }(failing_side_first));
    ASSERT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.failed.error().display(), "LLM error: HTTP 500: Internal Server Error");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(*outcome.finished, 42);
    EXPECT_TRUE(outcome.other_done_after_suspending);
  }
}

TEST(Join, BothFailuresAreReturned) {
  auto rt = start_runtime();
  auto [a, b] =
      block_on(*rt, []() -> asio::awaitable<std::tuple<Result<int>, Result<std::string>>> {
        auto left = []() -> Task<int> {
          co_await yield();
          co_return fail(KolvError::vector_store("left"));
        };
        auto right = []() -> Task<std::string> {
          co_await value_from_plain_thread(1);
          co_return fail(KolvError::graph("right"));
        };
        // Each failure stays in its own position of the tuple: the int error on the left and the
        // string error on the right.
        co_return co_await join(left(), right());
      }());
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().display(), "Vector store error: left");
  EXPECT_EQ(b.error().display(), "Graph store error: right");
}

TEST(Join, SidesInterleaveOnOneStrandAndNeverRunAtOnce) {
  auto rt = start_runtime(8);
  struct Log {
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::vector<char> order;  // written only inside the guarded section
  };
  // Twenty rounds on eight workers give a race many chances to show up as a nonzero overlap count.
  for (int round = 0; round < 20; ++round) {
    Log log;
    auto side = [](Log& l, char name) -> Task<int> {
      int steps = 0;
      for (int i = 0; i < 50; ++i) {
        // exchange returning true means the other side was already inside, which counts as an
        // overlap.
        if (l.inside.exchange(true)) l.overlaps.fetch_add(1);
        l.order.push_back(name);
        // Widen the window in which a second thread would be seen.
        for (int spin = 0; spin < 200; ++spin) {
          // Any moment in which the flag reads false while this side is still inside means the
          // other side cleared it concurrently.
          if (!l.inside.load()) l.overlaps.fetch_add(1);
        }
        l.inside.store(false);
        if (i % 10 == 5) {
          // Taken at i = 5, 15, 25, 35 and 45: five hops per side through a plain thread, mixed
          // with ordinary yields.
          co_await value_from_plain_thread(i);
        } else {
          co_await yield();
        }
        ++steps;
      }
      co_return steps;
    };
    auto [a, b] = block_on(*rt, [&]() -> asio::awaitable<std::tuple<Result<int>, Result<int>>> {
      co_return co_await join(side(log, 'a'), side(log, 'b'));
    }());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 50);
    EXPECT_EQ(*b, 50);
    EXPECT_EQ(log.overlaps.load(), 0) << "round " << round;
    ASSERT_EQ(log.order.size(), 100u);
    // Polled side by side: the log switches between the sides many times.
    int switches = 0;
    // Counts adjacent entries that differ. More than 10 switches among the 100 entries shows the
    // two sides took turns rather than running one after the other.
    for (std::size_t i = 1; i < log.order.size(); ++i) switches += log.order[i] != log.order[i - 1];
    EXPECT_GT(switches, 10) << "round " << round;
  }
}

TEST(Runtime, ManyOperationsFromManyThreadsEachOnItsOwnStrand) {
  auto rt = start_runtime(4);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::vector<std::vector<int>> results(kThreads);
  {
    // Joined when this block closes, so every caller has finished before the results are read
    // below.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Gives each operation a distinct input n from 0 to 999 across the 8 × 125 calls.
          const int n = t * kPerThread + i;
          auto doubled = [](int x) -> Task<int> {
            co_await yield();
            co_return x * 2;
          };
          auto tripled = [](int x) -> Task<int> {
            auto v = co_await value_from_plain_thread(x);
            co_return *v * 3;
          };
          auto sum = block_on(*rt, [&](int x) -> Task<int> {
            auto [a, b] = co_await join(doubled(x), tripled(x));
            if (!a) co_return fail(a.error());
            if (!b) co_return fail(b.error());
            co_return *a + *b;
          }(n));
          // Each thread writes only its own results[t], so the outer vector needs no lock; a
          // failed sum shows up as -1.
          results[t].push_back(sum ? *sum : -1);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      // Expects doubled plus tripled, 2n + 3n = 5n; for example t = 1, i = 0 gives n = 125 and an
      // expected 625.
      EXPECT_EQ(results[t][i], (t * kPerThread + i) * 5) << t << "/" << i;
    }
  }
}

TEST(OneShot, DroppedSenderEndsTheWaitWithNothing) {
  auto rt = start_runtime();
  // Dropped while the receiver waits, from a plain thread.
  auto waited = block_on(*rt, []() -> asio::awaitable<std::optional<std::string>> {
    OneShot<std::string> shot(co_await asio::this_coro::executor);
    std::jthread dropper(
        [s = shot.sender()]() mutable { OneShot<std::string>::Sender gone = std::move(s); });
    co_return co_await shot.receive();
  }());
  EXPECT_EQ(waited, std::nullopt);

  // Dropped before anyone waits.
  auto early = block_on(*rt, []() -> asio::awaitable<std::optional<std::string>> {
    OneShot<std::string> shot(co_await asio::this_coro::executor);
    { auto s = shot.sender(); }
    co_return co_await shot.receive();
  }());
  EXPECT_EQ(early, std::nullopt);
}

TEST(OneShot, ValueSentBeforeTheWaitIsKept) {
  auto rt = start_runtime();
  auto got = block_on(*rt, []() -> asio::awaitable<std::optional<std::string>> {
    OneShot<std::string> shot(co_await asio::this_coro::executor);
    {
      auto s = shot.sender();
      // The first send delivers the value even though no receive is pending yet.
      EXPECT_TRUE(s.send("reply"));
      // A sender used once is spent; dropping it afterwards closes nothing.
      EXPECT_FALSE(s.send("again"));
    }
    co_return co_await shot.receive();
  }());
  EXPECT_EQ(got, "reply");
}

}  // namespace
}  // namespace kolv::runtime
