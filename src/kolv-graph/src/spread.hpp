// Hash helpers: spread, a hash with its bits mixed down into the low ones for a power-of-two
// table, and combine, one hash folded into another.
#pragma once

#include <cstdint>

namespace kolv::graph::detail {

// A table masks the low bits, which a product takes from the low input bits alone.
inline std::uint64_t spread(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

// Boost's combine widened to 64 bits: the order of the parts matters.
inline std::uint64_t combine(std::uint64_t seed, std::uint64_t part) {
  return seed ^ (part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace kolv::graph::detail
