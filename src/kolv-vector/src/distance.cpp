/*
 * Computes the flat index's similarity scores in two forms: scalar loops combined by similarity,
 * and ordered_blocks, which scores up to eight lane-interleaved blocks of eight rows in one pass.
 * Both start from -0.0 and add one term at a time in element order, so each lane of the batched
 * kernel yields the same float as the scalar loop for its row. ordered_blocks is cloned for AVX2
 * and a default target, and the matching clone is picked when the program loads.
 */
#include "kolv/vector/distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kolv::vector {

namespace {

// The vector types never cross a call boundary (everything below is inlined).
#pragma GCC diagnostic ignored "-Wpsabi"
using V8 = float __attribute__((vector_size(32)));

// memcpy loads eight floats without requiring `p` to be 32-byte aligned.
[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One lane per row and one accumulator per block; each lane adds its terms in element order,
// so its sum is exactly the scalar sum of its row. Several blocks in flight hide the latency
// of the additions, which must stay in order within a lane.
template <std::size_t Blocks, bool SquaredDistance>
[[gnu::always_inline]] inline void blocks_kernel(const float* query, const float* const* blocks,
                                                 std::size_t n, float* out) {
  V8 acc[Blocks];
#pragma GCC unroll 8
  // Starting at -0.0, as the scalar loops do, keeps a sum of negative zeros negative; +0.0 would
  // turn it positive and break bit equality.
  for (auto& a : acc) a = V8{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    const float q = query[i];
    const std::size_t at = i * kBlockLanes;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < Blocks; ++b) {
      // One element step covers 32 bytes of a block, so prefetching on every other step issues one
      // request per 64-byte cache line, 256 floats (32 elements) ahead.
      if ((i & 1) == 0) __builtin_prefetch(blocks[b] + at + 256);
      const V8 column = load8(blocks[b] + at);
      if constexpr (SquaredDistance) {
        // The scalar q is broadcast to all eight lanes, so lane j subtracts q from row j's
        // element.
        const V8 d = column - q;
        acc[b] = acc[b] + d * d;
      } else {
        acc[b] = acc[b] + column * q;
      }
    }
  }
  // Writes Blocks * 8 floats, block by block, so `out` must have room for count * kBlockLanes
  // values.
  std::memcpy(out, acc, sizeof acc);
}

template <bool SquaredDistance>
[[gnu::always_inline]] inline void blocks_dispatch(const float* query, const float* const* blocks,
                                                   std::size_t count, std::size_t n, float* out) {
  // A count outside 1..8 writes nothing to `out`.
  switch (count) {
    case 1:
      return blocks_kernel<1, SquaredDistance>(query, blocks, n, out);
    case 2:
      return blocks_kernel<2, SquaredDistance>(query, blocks, n, out);
    case 3:
      return blocks_kernel<3, SquaredDistance>(query, blocks, n, out);
    case 4:
      return blocks_kernel<4, SquaredDistance>(query, blocks, n, out);
    case 5:
      return blocks_kernel<5, SquaredDistance>(query, blocks, n, out);
    case 6:
      return blocks_kernel<6, SquaredDistance>(query, blocks, n, out);
    case 7:
      return blocks_kernel<7, SquaredDistance>(query, blocks, n, out);
    case 8:
      return blocks_kernel<8, SquaredDistance>(query, blocks, n, out);
    default:
      return;
  }
}

}  // namespace

float ordered_dot(const float* a, const float* b, std::size_t n) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float ordered_squared_distance(const float* a, const float* b, std::size_t n) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float ordered_norm(std::span<const float> v) {
  return std::sqrt(ordered_dot(v.data(), v.data(), v.size()));
}

float similarity(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  // Only the common prefix is multiplied, while cosine norms cover each whole vector. Extra
  // elements in the longer vector therefore lower the cosine.
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case DistanceMetric::Cosine:
      return cosine_from_parts(ordered_dot(a.data(), b.data(), n), ordered_norm(a),
                               ordered_norm(b));
    case DistanceMetric::DotProduct:
      return ordered_dot(a.data(), b.data(), n);
    case DistanceMetric::Euclidean:
      // Maps distance 0 to 1 and shrinks toward 0 as distance grows, so higher still means closer.
      // For example, squared distance 9 gives 1 / (1 + 3) = 0.25.
      return 1.0f / (1.0f + std::sqrt(ordered_squared_distance(a.data(), b.data(), n)));
  }
  // Reached only for a value outside the enum's three named ones.
  return 0.0f;
}

__attribute__((target_clones("avx2", "default"))) void ordered_blocks(
    const float* query, const float* const* blocks, std::size_t count, std::size_t n,
    bool squared_distance, float* out) {
  if (squared_distance)
    blocks_dispatch<true>(query, blocks, count, n, out);
  else
    blocks_dispatch<false>(query, blocks, count, n, out);
}

}  // namespace kolv::vector
