/*
 * Hashes a relation triple for TripleSet: the source's string hash seeds the value, then the
 * relationship's and destination's hashes are folded in by detail::combine.
 */
#include "triple.hpp"

#include <functional>
#include <string_view>

#include "spread.hpp"

namespace kolv::graph {

std::size_t TripleHash::operator()(const GraphRelation& t) const {
  const std::hash<std::string_view> h;
  std::size_t seed = h(t.source);
  // The order of the three texts matters.
  for (const std::string_view part :
       {std::string_view(t.relationship), std::string_view(t.destination)}) {
    seed = static_cast<std::size_t>(detail::combine(seed, h(part)));
  }
  return seed;
}

}  // namespace kolv::graph
