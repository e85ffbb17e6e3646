/*
 * Tests new_memory_id. Ids must rise strictly within one thread, the first six bytes must hold a
 * Unix millisecond timestamp, and across eight threads ids must be unique, rising per thread, and
 * rising in lock order when made under a shared mutex.
 */
#include "kolv/core/id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kolv::core {
namespace {

std::uint64_t millis_of(const Uuid& id) {
  std::uint64_t ms = 0;
  // This reads bytes 0 to 5 as a big-endian 48-bit millisecond count.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

TEST(NewMemoryId, StrictlyIncreasingInATightLoop) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(new_memory_id());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Every id is compared with its predecessor, so a single repeat or drop among the 1000 ids
    // fails.
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    // Text order is id order, so listings sorted by either agree.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
}

TEST(NewMemoryId, TimestampIsUnixMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const Uuid id = new_memory_id();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The generator may run ahead of the clock after a burst, never behind it.
  EXPECT_GE(millis_of(id), static_cast<std::uint64_t>(before));
  // The upper bound allows the generator up to a second ahead of the clock.
  EXPECT_LE(millis_of(id), static_cast<std::uint64_t>(after) + 1000);
}

TEST(NewMemoryId, MonotonicAndUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<Uuid>> seen(kThreads);
  std::mutex order_mutex;
  Uuid last_global{};
  bool global_order_held = true;
  {
    // jthreads join when this block ends, so every thread has finished before the checks below
    // run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Even iterations call the generator without the lock, so the threads also race freely;
          // odd iterations take the shared lock.
          if (i % 2 == 0) {
            seen[t].push_back(new_memory_id());
          } else {
            // Made under one lock, ids must come out in the lock's order, whichever thread
            // makes them.
            std::lock_guard lock(order_mutex);
            const Uuid id = new_memory_id();
            // last_global is read and written only while the mutex is held.
            if (!(last_global < id)) global_order_held = false;
            last_global = id;
            seen[t].push_back(id);
          }
        }
      });
    }
  }
  EXPECT_TRUE(global_order_held);
  std::set<Uuid> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (std::size_t i = 1; i < seen[t].size(); ++i) {
      ASSERT_LT(seen[t][i - 1], seen[t][i]) << "thread " << t << " index " << i;
    }
    all.insert(seen[t].begin(), seen[t].end());
  }
  // 8 × 2000 = 16000 entries in the set only if no id was produced twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace kolv::core
