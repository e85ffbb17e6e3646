/*
 * Tests the similarity functions per metric against worked values, checks that the arguments can
 * swap, and checks the sign of zero results and NaN propagation. It also checks that the sums run
 * strictly in element order. Finally it checks that the blocked kernel ordered_blocks gives each
 * lane exactly the bits of ordered_dot or ordered_squared_distance on that lane's row.
 */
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
  // Euclidean similarity here is 1/(1+d): d=5 gives 1/6 and identical vectors give 1. Cosine takes
  // the dot over the common prefix (1) and the norms over whole vectors (1 and sqrt(26)). The dot
  // over a prefix is 1*4+2*5=14.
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
    // The swap must give the identical float, not merely a close one.
    EXPECT_EQ(similarity(c.metric, c.a, c.b), similarity(c.metric, c.b, c.a)) << c.name;
  }
  // The sum starts from negative zero, so an empty dot product is -0.0.
  EXPECT_TRUE(std::signbit(similarity(DistanceMetric::DotProduct, {}, {})));
  // The dot of {0} and {-1} is a zero, yet the cosine result must not be negative zero.
  EXPECT_FALSE(std::signbit(
      similarity(DistanceMetric::Cosine, std::vector<float>{0.0f}, std::vector<float>{-1.0f})));
  // A NaN element must reach the result rather than be hidden.
  EXPECT_TRUE(std::isnan(
      similarity(DistanceMetric::Cosine, std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

// The order of additions is observable: 1e8 + 1 - 1e8 is 0 in order, 1 when reassociated.
TEST(DistanceMetric, SumsRunInElementOrderWithoutReassociation) {
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> ones(a.size(), 1.0f);
  // Traced: 1e8+1 rounds back to 1e8 (floats near 1e8 are 8 apart), minus 1e8 leaves 0, and the
  // six remaining products add to 6.
  EXPECT_EQ(similarity(DistanceMetric::DotProduct, a, ones), 6.0f);
}

// The blocked kernel must give every row bit-for-bit its scalar sum, for any number of blocks
// and any length.
TEST(DistanceMetric, BlockedSumsEqualScalarSumsBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  // Empty, single, odd and long lengths, so both whole and partial runs are covered.
  for (std::size_t n : {0u, 1u, 7u, 9u, 33u, 1536u}) {
    std::vector<float> query(n);
    for (float& x : query) x = dist(rng);
    for (std::size_t count = 1; count <= kMaxBlocks; ++count) {
      // rows[b][j] is lane j of block b; the blocks interleave them.
      std::vector<std::vector<std::vector<float>>> rows(count);
      std::vector<std::vector<float>> blocks(count, std::vector<float>(n * kBlockLanes));
      const float* pointers[kMaxBlocks];
      for (std::size_t b = 0; b < count; ++b) {
        rows[b].assign(kBlockLanes, std::vector<float>(n));
        for (std::size_t j = 0; j < kBlockLanes; ++j)
          for (std::size_t i = 0; i < n; ++i) {
            // Scaling by (j+1)*1e3 gives each lane a different magnitude, so the lanes round
            // differently.
            rows[b][j][i] = dist(rng) * float(j + 1) * 1e3f;
            // Element i of lane j sits at i*kBlockLanes+j in its block.
            blocks[b][i * kBlockLanes + j] = rows[b][j][i];
          }
        pointers[b] = blocks[b].data();
      }
      for (bool squared : {false, true}) {
        float out[kMaxBlocks * kBlockLanes];
        // Results land block by block: lane j of block b at b*kBlockLanes+j.
        ordered_blocks(query.data(), pointers, count, n, squared, out);
        for (std::size_t b = 0; b < count; ++b)
          for (std::size_t j = 0; j < kBlockLanes; ++j) {
            const float* row = rows[b][j].data();
            const float expected = squared ? ordered_squared_distance(query.data(), row, n)
                                           : ordered_dot(query.data(), row, n);
            // Comparing the bits catches differences that float equality would let through, such
            // as +0 against -0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[b * kBlockLanes + j]),
                      std::bit_cast<std::uint32_t>(expected))
                << "n=" << n << " blocks=" << count << " block=" << b << " lane=" << j;
          }
      }
    }
  }
}

}  // namespace
}  // namespace kolv::vector
