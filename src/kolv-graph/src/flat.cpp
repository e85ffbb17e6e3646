#include "kolv/graph/flat.hpp"

#include <algorithm>
#include <mutex>

#include "embedding_table.hpp"
#include "kolv/graph/triple.hpp"
#include "kolv/vector/filter.hpp"

namespace kolv::graph {

namespace {

bool id_matches(const std::optional<std::string>& stored,
                const std::optional<std::string>& wanted) {
  return !wanted || (stored && *stored == *wanted);
}

template <class Record>
bool in_scope(const Record& r, const MemoryFilter& filter) {
  return matches_filter(r.user_id, r.agent_id, r.run_id, filter);
}

}  // namespace

struct FlatGraph::EntityEntry {
  std::string name;
  std::string entity_type;
  std::optional<detail::EmbeddingTable::Slot> embedding;
  std::optional<std::string> created_at;
  std::optional<std::string> user_id, agent_id, run_id;
  std::uint32_t mentions = 0;
};

FlatGraph::FlatGraph() : embeddings_(std::make_unique<detail::EmbeddingTable>()) {}

FlatGraph::~FlatGraph() = default;

bool matches_filter(const std::optional<std::string>& user_id,
                    const std::optional<std::string>& agent_id,
                    const std::optional<std::string>& run_id, const MemoryFilter& filter) {
  return id_matches(user_id, filter.user_id) && id_matches(agent_id, filter.agent_id) &&
         id_matches(run_id, filter.run_id);
}

void FlatGraph::add_entities_now(std::vector<Entity> entities, const MemoryFilter& filter) {
  std::unique_lock lock(entity_lock_);
  for (auto& e : entities) {
    auto found = std::find_if(entities_.begin(), entities_.end(), [&](const EntityEntry& s) {
      return s.name == e.name && in_scope(s, filter);
    });
    if (found != entities_.end()) {
      ++found->mentions;
      if (e.embedding) {
        const auto owner = static_cast<std::uint32_t>(found - entities_.begin());
        found->embedding = embeddings_->put(found->embedding, *e.embedding, owner);
      }
      if (found->entity_type != e.entity_type) found->entity_type = std::move(e.entity_type);
      continue;
    }
    EntityEntry s;
    s.name = std::move(e.name);
    s.entity_type = std::move(e.entity_type);
    if (e.embedding) {
      s.embedding = embeddings_->put(std::nullopt, *e.embedding,
                                     static_cast<std::uint32_t>(entities_.size()));
    }
    s.created_at = std::move(e.created_at);
    s.user_id = filter.user_id;
    s.agent_id = filter.agent_id;
    s.run_id = filter.run_id;
    s.mentions = 1;
    entities_.push_back(std::move(s));
  }
}

void FlatGraph::add_relations_now(std::vector<Relation> relations, std::vector<Entity> entities,
                                  const MemoryFilter& filter) {
  // The entity lock is released before the relation lock is taken: never both here.
  add_entities_now(std::move(entities), filter);
  std::unique_lock lock(relation_lock_);
  for (auto& r : relations) {
    auto found = std::find_if(relations_.begin(), relations_.end(), [&](const StoredRelation& s) {
      return s.valid && s.triple == r.triple && in_scope(s, filter);
    });
    if (found != relations_.end()) {
      ++found->mentions;
      continue;
    }
    // A soft-deleted twin stays as it is: the triple comes back as a fresh relation.
    StoredRelation s;
    s.triple = std::move(r.triple);
    s.created_at = std::move(r.created_at);
    s.user_id = filter.user_id;
    s.agent_id = filter.agent_id;
    s.run_id = filter.run_id;
    s.mentions = 1;
    s.valid = true;
    relations_.push_back(std::move(s));
  }
}

std::vector<GraphSearchResult> FlatGraph::search_now(const std::string& query,
                                                     const MemoryFilter& filter,
                                                     std::size_t limit) const {
  const std::string needle = vector::lower_text(query);
  std::shared_lock lock(relation_lock_);
  std::vector<GraphSearchResult> out;
  for (const auto& r : relations_) {
    if (out.size() >= limit) break;
    if (!r.valid || !in_scope(r, filter)) continue;
    const GraphRelation& t = r.triple;
    if (vector::lower_text(t.source).find(needle) != std::string::npos ||
        vector::lower_text(t.destination).find(needle) != std::string::npos ||
        vector::lower_text(t.relationship).find(needle) != std::string::npos) {
      out.push_back({t, std::nullopt});
    }
  }
  return out;
}

std::vector<GraphSearchResult> FlatGraph::search_by_embedding_now(
    const std::vector<float>& embedding, const MemoryFilter& filter, std::size_t limit,
    float threshold) const {
  std::shared_lock entities(entity_lock_);
  // (entity index, similarity) in store order.
  const auto kept = embeddings_->scan(embedding, threshold, [&](std::uint32_t owner) {
    return in_scope(entities_[owner], filter);
  });
  if (kept.empty()) return {};

  std::vector<GraphSearchResult> out;
  {
    std::shared_lock relations(relation_lock_);
    TripleSet produced;
    for (const auto& [owner, similarity] : kept) {
      const std::string& name = entities_[owner].name;
      for (const auto& r : relations_) {
        if (!r.valid || !in_scope(r, filter)) continue;
        if (r.triple.source != name && r.triple.destination != name) continue;
        if (!produced.insert(r.triple).second) continue;
        out.push_back({r.triple, similarity});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const GraphSearchResult& a, const GraphSearchResult& b) {
                     return a.score.value_or(0.0f) > b.score.value_or(0.0f);
                   });
  if (out.size() > limit) out.resize(limit);
  return out;
}

void FlatGraph::invalidate_relations_now(const std::vector<GraphRelation>& triples,
                                         const MemoryFilter& filter) {
  std::unique_lock lock(relation_lock_);
  for (auto& r : relations_) {
    if (!in_scope(r, filter)) continue;
    if (std::any_of(triples.begin(), triples.end(),
                    [&](const GraphRelation& t) { return r.triple == t; })) {
      r.valid = false;
    }
  }
}

void FlatGraph::delete_all_now(const MemoryFilter& filter) {
  if (!filter.user_id) return;
  const std::string& user = *filter.user_id;
  std::unique_lock entities(entity_lock_);
  {
    std::unique_lock relations(relation_lock_);
    std::erase_if(relations_, [&](const StoredRelation& r) { return r.user_id == user; });
  }
  // Survivors keep their order; their embeddings follow them to their new indices.
  std::vector<std::uint32_t> new_index(entities_.size(), detail::EmbeddingTable::kNoOwner);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entities_.size(); ++i) {
    if (entities_[i].user_id == user) continue;
    new_index[i] = static_cast<std::uint32_t>(kept);
    if (kept != i) entities_[kept] = std::move(entities_[i]);
    ++kept;
  }
  entities_.resize(kept);
  embeddings_->renumber(new_index);
}

void FlatGraph::reset_now() {
  {
    std::unique_lock relations(relation_lock_);
    relations_.clear();
  }
  std::unique_lock entities(entity_lock_);
  entities_.clear();
  embeddings_->clear();
}

std::vector<FlatGraph::StoredEntity> FlatGraph::entities() const {
  std::shared_lock lock(entity_lock_);
  std::vector<StoredEntity> out;
  out.reserve(entities_.size());
  for (const auto& e : entities_) {
    StoredEntity s{e.name,    e.entity_type, std::nullopt, e.created_at,
                   e.user_id, e.agent_id,    e.run_id,     e.mentions};
    if (e.embedding) s.embedding = embeddings_->read(*e.embedding);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<FlatGraph::StoredRelation> FlatGraph::relations() const {
  std::shared_lock lock(relation_lock_);
  return relations_;
}

Task<void> FlatGraph::add_entities(std::vector<Entity> entities, const MemoryFilter& filter) {
  add_entities_now(std::move(entities), filter);
  co_return Result<void>{};
}

Task<void> FlatGraph::add_relations(std::vector<Relation> relations, std::vector<Entity> entities,
                                    const MemoryFilter& filter) {
  add_relations_now(std::move(relations), std::move(entities), filter);
  co_return Result<void>{};
}

Task<std::vector<GraphSearchResult>> FlatGraph::search(std::string query,
                                                       const MemoryFilter& filter,
                                                       std::size_t limit) {
  co_return search_now(query, filter, limit);
}

Task<std::vector<GraphSearchResult>> FlatGraph::search_by_embedding(std::vector<float> embedding,
                                                                    const MemoryFilter& filter,
                                                                    std::size_t limit,
                                                                    float threshold) {
  co_return search_by_embedding_now(embedding, filter, limit, threshold);
}

Task<void> FlatGraph::invalidate_relations(std::vector<GraphRelation> triples,
                                           const MemoryFilter& filter) {
  invalidate_relations_now(triples, filter);
  co_return Result<void>{};
}

Task<void> FlatGraph::delete_all(const MemoryFilter& filter) {
  delete_all_now(filter);
  co_return Result<void>{};
}

Task<void> FlatGraph::reset() {
  reset_now();
  co_return Result<void>{};
}

}  // namespace kolv::graph
