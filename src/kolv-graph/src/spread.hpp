// spread: a hash with its bits mixed down into the low ones, for a power-of-two table.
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

}  // namespace kolv::graph::detail
