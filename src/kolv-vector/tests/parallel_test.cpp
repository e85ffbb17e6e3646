#include "kolv/vector/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kolv/runtime/cpus.hpp"
#include "kolv/testing/fork.hpp"

namespace kolv::vector {
namespace {

using namespace std::chrono_literals;

// Runs a job whose first item holds on until a second thread has taken an item: it reports
// whether the pool's threads joined the caller (a caller left alone gives up after 10 s).
std::string helpers_join_the_caller() {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  std::atomic<bool> alone{false};
  parallel_for(64, [&](std::size_t i) {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    if (i == 0 && !changed.wait_for(lock, 10s, [&] { return threads.size() > 1; })) alone = true;
  });
  return alone ? "alone" : "helped";
}

TEST(ParallelFor, EveryItemRunsOnceAndAForkedChildGetsHelpersOfItsOwn) {
  if (runtime::usable_cpus() < 2) GTEST_SKIP() << "one usable CPU: the pool has no helpers";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their runtimes keep locks of their own that a fork can leave held in the child.
  GTEST_SKIP() << "sanitizer runtimes cannot start threads in a multi-threaded fork's child";
#endif
  std::vector<std::atomic<int>> runs(1000);
  parallel_for(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
  ASSERT_EQ(helpers_join_the_caller(), "helped");

  // The parent's helper threads did not follow the fork: the child starts its own.
  const std::string report = testing::report_from_child(
      [] { return std::to_string(parallel_width()) + " " + helpers_join_the_caller(); });
  EXPECT_EQ(report, std::to_string(parallel_width()) + " helped");
  EXPECT_EQ(helpers_join_the_caller(), "helped");
}

}  // namespace
}  // namespace kolv::vector
