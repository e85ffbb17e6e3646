#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm.hpp"
#include "support.hpp"

namespace kolv::reranker {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SortAndTruncate, HighestFirstStableAndCut) {
  struct Case {
    std::string what;
    std::vector<float> scores;  // of documents "0", "1", ...
    std::size_t top_n;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"highest first", {0.3f, 0.9f, 0.6f}, 3, {"1", "2", "0"}},
      {"equal scores keep their order", {0.5f, 0.7f, 0.5f, 0.5f}, 4, {"1", "0", "2", "3"}},
      {"cut after the sort", {0.1f, 0.2f, 0.3f}, 2, {"2", "1"}},
      {"top_n beyond the count", {0.2f, 0.1f}, 10, {"0", "1"}},
      {"top_n zero", {0.2f, 0.1f}, 0, {}},
      {"nothing to sort", {}, 3, {}},
      {"negative and above one", {-1.0f, 2.0f, 0.0f}, 3, {"1", "2", "0"}},
      // NaN compares equal to every score: the sort must stay well defined, real scores keep
      // their order among themselves, and NaN goes last.
      {"NaN last", {kNaN, 0.2f, kNaN, 0.9f}, 4, {"3", "1", "0", "2"}},
      {"NaN cut first", {0.4f, kNaN, 0.8f}, 2, {"2", "0"}},
  };
  for (const Case& c : cases) {
    std::vector<RerankResult> results;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      results.push_back(
          {std::to_string(i), Json::object(), test::id_of(int(i)), c.scores[i], 0.0f});
    sort_and_truncate(results, c.top_n);
    std::vector<std::string> order;
    for (const auto& r : results) order.push_back(r.text);
    EXPECT_EQ(order, c.order) << c.what;
  }
}

TEST(SortAndTruncate, ManyNaNsAmongScoresKeepASoundOrder) {
  // Enough elements for the merge passes of the stable sort to interleave NaN and numbers.
  std::vector<RerankResult> results;
  for (int i = 0; i < 200; ++i) {
    const float score = i % 3 == 0 ? kNaN : static_cast<float>((i * 37) % 101) / 100.0f;
    results.push_back({std::to_string(i), Json::object(), test::id_of(i % 256), score, 0.0f});
  }
  sort_and_truncate(results, 150);
  ASSERT_EQ(results.size(), 150u);
  bool seen_nan = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (std::isnan(results[i].score)) {
      seen_nan = true;
      continue;
    }
    EXPECT_FALSE(seen_nan) << "number after NaN at " << i;
    if (i > 0) {
      EXPECT_GE(results[i - 1].score, results[i].score) << "at " << i;
    }
  }
  EXPECT_TRUE(seen_nan);  // 133 numbers, so the last 17 kept are NaN
}

}  // namespace
}  // namespace kolv::reranker
