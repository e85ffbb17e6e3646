#include "kolv/vector/distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kolv::vector {

namespace {

// The vector types never cross a call boundary (everything below is inlined).
#pragma GCC diagnostic ignored "-Wpsabi"
using V8 = float __attribute__((vector_size(32)));
using Mask8 = int __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One lane per row; each lane adds its terms in element order, so a lane's sum is exactly
// the scalar sum of that row. The 8x8 block transpose turns eight row loads into eight
// column vectors (element k of all eight rows).
template <bool SquaredDistance>
[[gnu::always_inline]] inline void rows8_kernel(const float* query, const float* const* rows,
                                                std::size_t n, float* out) {
  constexpr Mask8 lo{0, 8, 1, 9, 4, 12, 5, 13};
  constexpr Mask8 hi{2, 10, 3, 11, 6, 14, 7, 15};
  constexpr Mask8 pairs_lo{0, 1, 8, 9, 4, 5, 12, 13};
  constexpr Mask8 pairs_hi{2, 3, 10, 11, 6, 7, 14, 15};
  constexpr Mask8 halves_lo{0, 1, 2, 3, 8, 9, 10, 11};
  constexpr Mask8 halves_hi{4, 5, 6, 7, 12, 13, 14, 15};

  V8 acc{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  auto step = [&acc](V8 column, float q) {
    if constexpr (SquaredDistance) {
      const V8 d = column - q;
      acc = acc + d * d;
    } else {
      acc = acc + column * q;
    }
  };

  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const V8 r0 = load8(rows[0] + k), r1 = load8(rows[1] + k);
    const V8 r2 = load8(rows[2] + k), r3 = load8(rows[3] + k);
    const V8 r4 = load8(rows[4] + k), r5 = load8(rows[5] + k);
    const V8 r6 = load8(rows[6] + k), r7 = load8(rows[7] + k);

    const V8 t0 = __builtin_shuffle(r0, r1, lo), t1 = __builtin_shuffle(r0, r1, hi);
    const V8 t2 = __builtin_shuffle(r2, r3, lo), t3 = __builtin_shuffle(r2, r3, hi);
    const V8 t4 = __builtin_shuffle(r4, r5, lo), t5 = __builtin_shuffle(r4, r5, hi);
    const V8 t6 = __builtin_shuffle(r6, r7, lo), t7 = __builtin_shuffle(r6, r7, hi);

    const V8 u0 = __builtin_shuffle(t0, t2, pairs_lo), u1 = __builtin_shuffle(t0, t2, pairs_hi);
    const V8 u2 = __builtin_shuffle(t1, t3, pairs_lo), u3 = __builtin_shuffle(t1, t3, pairs_hi);
    const V8 u4 = __builtin_shuffle(t4, t6, pairs_lo), u5 = __builtin_shuffle(t4, t6, pairs_hi);
    const V8 u6 = __builtin_shuffle(t5, t7, pairs_lo), u7 = __builtin_shuffle(t5, t7, pairs_hi);

    const float* q = query + k;
    step(__builtin_shuffle(u0, u4, halves_lo), q[0]);
    step(__builtin_shuffle(u1, u5, halves_lo), q[1]);
    step(__builtin_shuffle(u2, u6, halves_lo), q[2]);
    step(__builtin_shuffle(u3, u7, halves_lo), q[3]);
    step(__builtin_shuffle(u0, u4, halves_hi), q[4]);
    step(__builtin_shuffle(u1, u5, halves_hi), q[5]);
    step(__builtin_shuffle(u2, u6, halves_hi), q[6]);
    step(__builtin_shuffle(u3, u7, halves_hi), q[7]);
  }
  for (; k < n; ++k) {
    const V8 column{rows[0][k], rows[1][k], rows[2][k], rows[3][k],
                    rows[4][k], rows[5][k], rows[6][k], rows[7][k]};
    step(column, query[k]);
  }
  std::memcpy(out, &acc, sizeof acc);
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
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case DistanceMetric::Cosine:
      return cosine_from_parts(ordered_dot(a.data(), b.data(), n), ordered_norm(a),
                               ordered_norm(b));
    case DistanceMetric::DotProduct:
      return ordered_dot(a.data(), b.data(), n);
    case DistanceMetric::Euclidean:
      return 1.0f / (1.0f + std::sqrt(ordered_squared_distance(a.data(), b.data(), n)));
  }
  return 0.0f;
}

__attribute__((target_clones("avx2", "default"))) void ordered_rows8(const float* query,
                                                                     const float* const* rows,
                                                                     std::size_t n,
                                                                     bool squared_distance,
                                                                     float* out) {
  if (squared_distance)
    rows8_kernel<true>(query, rows, n, out);
  else
    rows8_kernel<false>(query, rows, n, out);
}

}  // namespace kolv::vector
