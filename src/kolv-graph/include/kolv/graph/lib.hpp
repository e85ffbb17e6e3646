// GraphStore: entities and relations of graph memory, scoped by the filter's three ids.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/graph/types.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::graph {

class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual Task<void> add_entities(std::vector<Entity> entities, const MemoryFilter& filter) = 0;
  virtual Task<void> add_relations(std::vector<Relation> relations, std::vector<Entity> entities,
                                   const MemoryFilter& filter) = 0;
  virtual Task<std::vector<GraphSearchResult>> search(std::string query, const MemoryFilter& filter,
                                                      std::size_t limit) = 0;
  virtual Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                                   const MemoryFilter& filter,
                                                                   std::size_t limit,
                                                                   float threshold) = 0;
  virtual Task<void> invalidate_relations(std::vector<GraphRelation> triples,
                                          const MemoryFilter& filter) = 0;
  virtual Task<void> delete_all(const MemoryFilter& filter) = 0;
  virtual Task<void> reset() = 0;
};

// The store named by `config.provider` (exact words): "flat" builds an empty in-process graph;
// "neo4j" checks its settings and connects; anything else is a configuration error.
// `executor` drives a networked store's connections.
Task<std::shared_ptr<GraphStore>> create_graph_store(const config::GraphConfig& config,
                                                     asio::any_io_executor executor);

}  // namespace kolv::graph
