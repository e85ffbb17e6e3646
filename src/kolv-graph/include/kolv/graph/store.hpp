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

// What a failed embedding search does to a batch of them.
enum class SearchFailure { CountsAsNoHits, EndsTheBatch };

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
  // The hits of each embedding, in the given order, each exactly what search_by_embedding
  // returns for it with the same filter, limit and threshold. A failed search leaves its
  // embedding without hits, or ends the batch with its error and searches no further, as
  // `on_failure` says. This one searches one embedding after another; a store that can scan
  // for several at once overrides it.
  virtual Task<std::vector<std::vector<GraphSearchResult>>> search_by_embeddings(
      std::vector<std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
      float threshold, SearchFailure on_failure);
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
