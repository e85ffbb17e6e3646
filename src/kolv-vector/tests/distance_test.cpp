#include "kolv/vector/distance.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kolv::vector {
namespace {

TEST(DistanceMetric, SimilarityTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    DistanceMetric metric;
    std::vector<float> a, b;
    float expected;
  };
  const Case cases[] = {
      {"cosine of parallel vectors", DistanceMetric::Cosine, {1, 2}, {2, 4}, 1.0f},
      {"cosine of opposite vectors", DistanceMetric::Cosine, {1, 0}, {-3, 0}, -1.0f},
      {"cosine of orthogonal vectors", DistanceMetric::Cosine, {1, 0}, {0, 1}, 0.0f},
      {"cosine with a zero vector", DistanceMetric::Cosine, {0, 0}, {1, 2}, 0.0f},
      {"cosine of two empty vectors", DistanceMetric::Cosine, {}, {}, 0.0f},
      {"cosine norms run over the whole longer vector",
       DistanceMetric::Cosine,
       {1, 0},
       {1, 0, 5},
       1.0f / std::sqrt(26.0f)},
      {"dot product over the common prefix", DistanceMetric::DotProduct, {1, 2, 3}, {4, 5}, 14.0f},
      {"euclidean of identical vectors", DistanceMetric::Euclidean, {3, 4}, {3, 4}, 1.0f},
      {"euclidean of empty vectors", DistanceMetric::Euclidean, {}, {}, 1.0f},
      {"euclidean at distance 5", DistanceMetric::Euclidean, {0, 0}, {3, 4}, 1.0f / 6.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(similarity(c.metric, c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(similarity(c.metric, c.a, c.b), similarity(c.metric, c.b, c.a)) << c.name;
  }
  // The sum starts from negative zero, so an empty dot product is -0.0.
  EXPECT_TRUE(std::signbit(similarity(DistanceMetric::DotProduct, {}, {})));
  EXPECT_FALSE(std::signbit(
      similarity(DistanceMetric::Cosine, std::vector<float>{0.0f}, std::vector<float>{-1.0f})));
  EXPECT_TRUE(std::isnan(
      similarity(DistanceMetric::Cosine, std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

// The order of additions is observable: 1e8 + 1 - 1e8 is 0 in order, 1 when reassociated.
TEST(DistanceMetric, SumsRunInElementOrderWithoutReassociation) {
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> ones(a.size(), 1.0f);
  EXPECT_EQ(similarity(DistanceMetric::DotProduct, a, ones), 6.0f);
}

// The batched kernel must give every row bit-for-bit the scalar sum, for every tail length.
TEST(DistanceMetric, BatchedRowsEqualScalarSumsBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 33u, 1536u}) {
    std::vector<float> query(n);
    for (float& x : query) x = dist(rng);
    std::vector<std::vector<float>> data(8, std::vector<float>(n));
    const float* rows[8];
    for (int j = 0; j < 8; ++j) {
      for (float& x : data[j]) x = dist(rng) * (j + 1) * 1e3f;
      rows[j] = data[j].data();
    }
    for (bool squared : {false, true}) {
      float out[8];
      ordered_rows8(query.data(), rows, n, squared, out);
      for (int j = 0; j < 8; ++j) {
        const float expected = squared ? ordered_squared_distance(query.data(), rows[j], n)
                                       : ordered_dot(query.data(), rows[j], n);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(expected))
            << "n=" << n << " row=" << j << " squared=" << squared;
      }
    }
  }
}

}  // namespace
}  // namespace kolv::vector
