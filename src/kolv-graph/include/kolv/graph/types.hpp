// The records of graph memory: entities, relations and graph search hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolv::graph {

struct Entity {
  std::string name;
  std::string entity_type;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
};

struct Relation {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
  bool valid = true;
};

struct GraphSearchResult {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<float> score;
};

struct RelationTriple {
  std::string source;
  std::string relationship;
  std::string destination;
  friend bool operator==(const RelationTriple&, const RelationTriple&) = default;
};

}  // namespace kolv::graph
