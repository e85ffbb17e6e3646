// Candidate counts that stop at the largest size instead of wrapping.
#pragma once

#include <cstddef>
#include <limits>

namespace kolv::core {

inline std::size_t saturating_product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::numeric_limits<std::size_t>::max();
  }
  return a * b;
}

}  // namespace kolv::core
