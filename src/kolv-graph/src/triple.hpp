// Sets of relation triples, equal only when all three texts are equal byte for byte.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "kolv/graph/types.hpp"

namespace kolv::graph {

struct TripleHash {
  std::size_t operator()(const GraphRelation& t) const;
};

using TripleSet = std::unordered_set<GraphRelation, TripleHash>;

}  // namespace kolv::graph
