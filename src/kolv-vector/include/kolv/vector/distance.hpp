// DistanceMetric: the similarity measures of the flat index; higher always means closer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kolv::vector {

enum class DistanceMetric : std::uint8_t { Cosine = 0, DotProduct = 1, Euclidean = 2 };

// Similarity of `a` (the query) and `b` (a stored vector). Products run over the common
// prefix; cosine norms run over each whole vector. Every sum is a float sum in element order
// without fused multiply-add, so scores are reproducible bit for bit.
float similarity(DistanceMetric metric, std::span<const float> a, std::span<const float> b);

// Building blocks shared with the flat index's batched scan; same summation order as above.
float ordered_dot(const float* a, const float* b, std::size_t n);
float ordered_squared_distance(const float* a, const float* b, std::size_t n);
float ordered_norm(std::span<const float> v);

// Cosine from its parts: +0.0 when the norm product is zero.
inline float cosine_from_parts(float dot, float query_norm, float row_norm) {
  const float d = row_norm * query_norm;
  if (d == 0.0f) return 0.0f;
  return dot / d;
}

// Stored vectors of the flat index are kept eight to a block, lane-interleaved: element i of
// the block's row j sits at block[i * kBlockLanes + j].
inline constexpr std::size_t kBlockLanes = 8;
inline constexpr std::size_t kMaxBlocks = 8;

// Sums for every row of up to kMaxBlocks blocks at once, each taken in element order over the
// first `n` elements: out[b * kBlockLanes + j] is the sum of query[i] * blocks[b][i * 8 + j]
// (of (query[i] - blocks[b][i * 8 + j])^2 when `squared_distance`). Uses the CPU's vector
// units where present, one lane per row, so results equal the scalar forms above exactly.
void ordered_blocks(const float* query, const float* const* blocks, std::size_t count,
                    std::size_t n, bool squared_distance, float* out);

}  // namespace kolv::vector
