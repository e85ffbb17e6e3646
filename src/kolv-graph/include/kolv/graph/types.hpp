// The records of graph memory: entities, relations and graph search hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolv/core/types.hpp"

namespace kolv::graph {

struct Entity {
  std::string name;
  std::string entity_type;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
};

// The triple (source, relationship, destination) is the caller-facing record itself: a relation
// or a hit reaches callers by handing over its `triple`.
struct Relation {
  GraphRelation triple;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
  bool valid = true;
};

struct GraphSearchResult {
  GraphRelation triple;
  std::optional<float> score;
};

}  // namespace kolv::graph
