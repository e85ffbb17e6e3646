// FlatGraph: the in-process graph store, two insertion-ordered lists with hashed indexes.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kolv/graph/store.hpp"

namespace kolv::graph {

namespace detail {
class EmbeddingTable;
}

// Whether a record stored under these ids is in the filter's scope: every id the filter
// gives must be held by the record and equal byte for byte; metadata is not looked at.
bool matches_filter(const std::optional<std::string>& user_id,
                    const std::optional<std::string>& agent_id,
                    const std::optional<std::string>& run_id, const MemoryFilter& filter);

// No operation fails or suspends. Entities and relations each have a reader-writer lock,
// which also guards their indexes; where both are held the entity lock is taken first and
// released last. Every lookup returns what a scan of the list from its start would find.
class FlatGraph final : public GraphStore {
 public:
  FlatGraph();
  ~FlatGraph() override;
  FlatGraph(const FlatGraph&) = delete;
  FlatGraph& operator=(const FlatGraph&) = delete;

  Task<void> add_entities(std::vector<Entity> entities, const MemoryFilter& filter) override;
  Task<void> add_relations(std::vector<Relation> relations, std::vector<Entity> entities,
                           const MemoryFilter& filter) override;
  Task<std::vector<GraphSearchResult>> search(std::string query, const MemoryFilter& filter,
                                              std::size_t limit) override;
  Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           float threshold) override;
  // One pass over the scope's vectors for all the embeddings, split over the scan pool; no
  // search fails.
  Task<std::vector<std::vector<GraphSearchResult>>> search_by_embeddings(
      std::vector<std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
      float threshold, SearchFailure on_failure) override;
  Task<void> invalidate_relations(std::vector<GraphRelation> triples,
                                  const MemoryFilter& filter) override;
  Task<void> delete_all(const MemoryFilter& filter) override;
  Task<void> reset() override;

  struct StoredEntity {
    std::string name;
    std::string entity_type;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> created_at;
    std::optional<std::string> user_id, agent_id, run_id;
    std::uint32_t mentions = 0;
  };
  struct StoredRelation {
    GraphRelation triple;
    std::optional<std::string> created_at;
    std::optional<std::string> user_id, agent_id, run_id;
    std::uint32_t mentions = 0;
    bool valid = true;
  };

  // Copies of the stored records, in insertion order, for inspection.
  std::vector<StoredEntity> entities() const;
  std::vector<StoredRelation> relations() const;

 private:
  // The bodies of the operations, run on the calling thread.
  void add_entities_now(std::vector<Entity> entities, const MemoryFilter& filter);
  void add_relations_now(std::vector<Relation> relations, std::vector<Entity> entities,
                         const MemoryFilter& filter);
  std::vector<GraphSearchResult> search_now(const std::string& query, const MemoryFilter& filter,
                                            std::size_t limit) const;
  std::vector<std::vector<GraphSearchResult>> search_by_embeddings_now(
      std::span<const std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
      float threshold) const;
  // The best `limit` relations around the (entity, similarity) pairs `kept`, given in store
  // order; the caller holds both locks.
  std::vector<GraphSearchResult> relations_around_now(
      std::span<const std::pair<std::uint32_t, float>> kept, const MemoryFilter& filter,
      std::size_t limit) const;
  void invalidate_relations_now(const std::vector<GraphRelation>& triples,
                                const MemoryFilter& filter);
  void delete_all_now(const MemoryFilter& filter);
  void reset_now();

  // A stored entity whose embedding lives in the scan table.
  struct EntityEntry;
  // A stored relation with the hash of its triple.
  struct RelationEntry;
  // Entities by (scope, name) and by scope alone.
  struct EntityIndex;
  // Valid and soft-deleted relations by (scope, triple), (scope, endpoint) and scope alone.
  struct RelationIndex;

  mutable std::shared_mutex entity_lock_;
  std::vector<EntityEntry> entities_;
  std::unique_ptr<detail::EmbeddingTable> embeddings_;
  std::unique_ptr<EntityIndex> entity_index_;
  mutable std::shared_mutex relation_lock_;
  std::vector<RelationEntry> relations_;
  std::unique_ptr<RelationIndex> relation_index_;
};

}  // namespace kolv::graph
