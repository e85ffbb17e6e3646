#include "kolv/runtime/process.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kolv::runtime
