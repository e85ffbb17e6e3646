#include "kolv/graph/triple.hpp"

#include <functional>
#include <string_view>

namespace kolv::graph {

std::size_t TripleHash::operator()(const GraphRelation& t) const {
  const std::hash<std::string_view> h;
  std::size_t seed = h(t.source);
  // Boost's combine: the order of the three texts matters.
  for (const std::string_view part :
       {std::string_view(t.relationship), std::string_view(t.destination)}) {
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

}  // namespace kolv::graph
