#include "kolv/runtime/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kolv/runtime/runtime.hpp"
#include "kolv/testing/fork.hpp"

namespace kolv::runtime {
namespace {

using testing::report_from_child;

TEST(Process, AForkedChildTellsTheParentsRuntimeApartAndDropsItWithoutWaiting) {
  auto started = Runtime::start(2);
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<Runtime> rt = std::move(*started);
  const ProcessGeneration parent = process_generation();
  EXPECT_FALSE(rt->inherited());

  const std::string report = report_from_child([&] {
    std::string seen = rt->inherited() ? "inherited" : "own";
    seen += process_generation() != parent ? ", new generation" : ", same generation";
    rt.reset();  // its workers are not in this process: this must not wait for them
    return seen + ", dropped";
  });
  EXPECT_EQ(report, "inherited, new generation, dropped");

  // The parent's runtime is untouched by the fork.
  EXPECT_EQ(process_generation(), parent);
  EXPECT_FALSE(rt->inherited());
  EXPECT_EQ(block_on(*rt, []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

// A library lock taken inside a section (as SQLite's allocator takes its mutex) is free in a
// child forked meanwhile: the fork waits for the section. The holder lets go once the parent
// has the child's report, or after a second: without the wait the child reports the lock
// held, with it the second runs out first. The child can then enter sections of its own.
TEST(ForkQuietSection, AForkWaitsForTheSectionsUnderWaySoTheirLocksAreFreeInTheChild) {
  std::mutex library_lock;
  std::mutex m;
  std::condition_variable changed;
  bool holding = false;
  bool reported = false;
  std::thread holder([&] {
    ForkQuietSection section;
    std::lock_guard held(library_lock);
    std::unique_lock lock(m);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(1), [&] { return reported; });
  });
  {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return holding; });
  }
  const std::string report = report_from_child([&] {
    std::string seen = library_lock.try_lock() ? "free" : "held";
    ForkQuietSection own;
    return seen + ", entered";
  });
  {
    std::lock_guard lock(m);
    reported = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_EQ(report, "free, entered");

  // The parent's gate opens again after the fork.
  ForkQuietSection after;
}

}  // namespace
}  // namespace kolv::runtime
