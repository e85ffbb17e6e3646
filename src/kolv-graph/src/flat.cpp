/*
 * Keeps an in-process graph: entities and relations live in two vectors, and each position is
 * filed in hash indexes that also key on the scope ids (user, agent, run). Entity embeddings sit
 * in a side table keyed by entity position. Adding merges by name or by triple within the filter's
 * scope and counts mentions, and invalidation only clears a relation's valid flag. delete_all
 * compacts both vectors and refiles every index, because positions are the keys. Embedding search
 * scans the scope's embedded entities, then gathers the valid relations touching each hit, one per
 * triple, best similarity first.
 */
#include "kolv/graph/flat.hpp"

#include <algorithm>
#include <mutex>

#include "embedding_table.hpp"
#include "kolv/vector/filter.hpp"
#include "kolv/vector/parallel.hpp"
#include "scoped_positions.hpp"
#include "triple.hpp"

namespace kolv::graph {

namespace {

using detail::ScopedPositions;
using detail::ScopeIds;

// An unset wanted id matches any stored id, even none; a set one needs an equal stored id, so a
// wanted "u1" fails against a stored nullopt.
bool id_matches(const std::optional<std::string>& stored,
                const std::optional<std::string>& wanted) {
  return !wanted || (stored && *stored == *wanted);
}

// Applies matches_filter to the record's own user, agent and run ids; it serves both EntityEntry
// and StoredRelation.
template <class Record>
bool in_scope(const Record& r, const MemoryFilter& filter) {
  return matches_filter(r.user_id, r.agent_id, r.run_id, filter);
}

// Hits one batched search holds at once, at most: 32 MB of (entity, similarity) pairs.
constexpr std::size_t kMaxHeldHits = std::size_t{1} << 22;
// Hits of one group of embeddings above which their relations are gathered on the scan pool.
constexpr std::size_t kParallelHits = std::size_t{1} << 14;

// The scope key that by_name, by_triple and by_endpoint lookups take. New records copy the
// filter's ids and are filed under them, so a lookup with the same filter finds them.
ScopedPositions::FilterKey key_of(const MemoryFilter& filter) {
  return ScopedPositions::filter_key(ScopeIds::of(filter));
}

// The triples met so far, each held as the first relation that carried it: open addressing
// over the relations' triple hashes, equal hashes told apart by the texts.
template <class RelationEntry>
class FirstTriples {
 public:
  // Holds a reference to the relation vector, so the vector must outlive it and must not change
  // while it lives; its caller holds relation_lock_ for that span.
  explicit FirstTriples(const std::vector<RelationEntry>& relations) : relations_(relations) {}

  // Whether the triple of relation `p` is met for the first time.
  bool insert(std::uint32_t p) {
    // Grows before probing so that at least half the slots stay empty, which ends every probe
    // loop. With 64 slots the table doubles when the 33rd triple arrives, since (32 + 1) * 2 = 66
    // > 64; doubling keeps the size a power of two for the mask.
    if ((count_ + 1) * 2 > slots_.size()) {
      std::vector<std::uint32_t> old(slots_.size() * 2, kNone);
      // After the swap, old holds the previous slots and slots_ holds the empty doubled table;
      // stored triples all differ, so each reinserted position lands in an empty slot.
      old.swap(slots_);
      for (const std::uint32_t q : old) {
        if (q != kNone) slot_of(q) = q;
      }
    }
    std::uint32_t& slot = slot_of(p);
    // An occupied slot means an equal triple was inserted before, so this position is a repeat and
    // is not stored.
    if (slot != kNone) return false;
    slot = p;
    ++count_;
    return true;
  }

 private:
  // UINT32_MAX marks an empty slot, so no relation position may equal it.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The slot holding p's triple, or the empty one where it would go.
  std::uint32_t& slot_of(std::uint32_t p) {
    const auto& r = relations_[p];
    const std::size_t mask = slots_.size() - 1;
    // Linear probing from the spread hash; the texts are compared only when the triple hashes are
    // equal.
    for (std::size_t i = detail::spread(r.triple_hash) & mask;; i = (i + 1) & mask) {
      const std::uint32_t q = slots_[i];
      if (q == kNone || (relations_[q].triple_hash == r.triple_hash &&
                         relations_[q].stored.triple == r.stored.triple)) {
        return slots_[i];
      }
    }
  }

  const std::vector<RelationEntry>& relations_;
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64, kNone);
  std::size_t count_ = 0;
};

// Indices of the first `limit` of `scored` (item, score) pairs, best first, equal scores in
// their given order: what a stable sort by score followed by a cut would keep.
std::vector<std::uint32_t> best_first(const std::vector<std::pair<std::uint32_t, float>>& scored,
                                      std::size_t limit) {
  // Sorts indices into scored rather than the pairs, so the result names positions in scored.
  std::vector<std::uint32_t> order(scored.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The index tie-break makes partial_sort give the order a stable sort would give.
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    if (scored[a].second != scored[b].second) return scored[a].second > scored[b].second;
    return a < b;
  };
  // Example: scores [0.9, 0.8, 0.9] with limit 2 give [0, 2]. A limit of 0 gives an empty vector,
  // and a limit past the size keeps every index.
  const auto count = static_cast<std::ptrdiff_t>(std::min(limit, order.size()));
  std::partial_sort(order.begin(), order.begin() + count, order.end(), better);
  order.resize(static_cast<std::size_t>(count));
  return order;
}

}  // namespace

// Its position in entities_ is its key in the embedding table and in both indexes. created_at and
// the scope ids are set on the first add and kept on later merges; entity_type follows the latest
// add, and mentions counts every add.
struct FlatGraph::EntityEntry {
  std::string name;
  std::string entity_type;
  std::optional<std::string> created_at;
  std::optional<std::string> user_id, agent_id, run_id;
  std::uint32_t mentions = 0;
  // text_hash of name, the same hash by_endpoint files relation ends under, so
  // relations_around_now can look up an entity's relations with it.
  std::uint64_t name_hash = 0;
};

struct FlatGraph::RelationEntry {
  StoredRelation stored;
  // TripleHash of stored.triple, reused by by_triple and by FirstTriples.
  std::uint64_t triple_hash = 0;
};

struct FlatGraph::EntityIndex {
  ScopedPositions by_name;
  // Only entities that hold an embedding; the scan orders what it finds.
  detail::ScopeMembers embedded;

  void add(const EntityEntry& e, std::uint32_t position, bool has_embedding) {
    by_name.add(e.name_hash, ScopeIds::of(e), position);
    // An entity without an embedding stays out of embedded, so the scan never visits it;
    // add_entities_now files it once a first embedding arrives.
    if (has_embedding) embedded.add(ScopeIds::of(e), position);
  }
  void clear() {
    by_name.clear();
    embedded.clear();
  }
};

struct FlatGraph::RelationIndex {
  ScopedPositions by_triple;
  ScopedPositions by_endpoint;
  detail::ScopeMembers by_scope;

  void add(const RelationEntry& r, std::uint32_t position) {
    const auto ids = ScopeIds::of(r.stored);
    by_triple.add(r.triple_hash, ids, position);
    const GraphRelation& t = r.stored.triple;
    by_endpoint.add(detail::text_hash(t.source), ids, position);
    // A self-loop is filed under its single name once, so a lookup by that name lists it once.
    if (t.destination != t.source) by_endpoint.add(detail::text_hash(t.destination), ids, position);
    // by_scope lists every relation filed under these ids, for the substring search.
    by_scope.add(ids, position);
  }
  void clear() {
    by_triple.clear();
    by_endpoint.clear();
    by_scope.clear();
  }
};

FlatGraph::FlatGraph()
    : embeddings_(std::make_unique<detail::EmbeddingTable>()),
      entity_index_(std::make_unique<EntityIndex>()),
      relation_index_(std::make_unique<RelationIndex>()) {}

FlatGraph::~FlatGraph() = default;

bool matches_filter(const std::optional<std::string>& user_id,
                    const std::optional<std::string>& agent_id,
                    const std::optional<std::string>& run_id, const MemoryFilter& filter) {
  return id_matches(user_id, filter.user_id) && id_matches(agent_id, filter.agent_id) &&
         id_matches(run_id, filter.run_id);
}

// Merges each entity into a stored one of the same name whose ids pass the filter, or else appends
// it. The index is updated per entity, so a name repeated within one batch merges into the entry
// its first copy made.
void FlatGraph::add_entities_now(std::vector<Entity> entities, const MemoryFilter& filter) {
  const auto scope = key_of(filter);
  std::unique_lock lock(entity_lock_);
  for (auto& e : entities) {
    const std::uint64_t name_hash = detail::text_hash(e.name);
    std::optional<std::uint32_t> found;
    // Positions under one hash can still belong to another name on a hash collision, hence the
    // name check.
    for (const std::uint32_t p : entity_index_->by_name.find(scope, name_hash)) {
      if (entities_[p].name == e.name && in_scope(entities_[p], filter)) {
        found = p;
        break;
      }
    }
    if (found) {
      EntityEntry& s = entities_[*found];
      ++s.mentions;
      if (e.embedding) {
        // This is a first embedding for the entity, so it joins embedded; holds is checked before
        // put for that reason.
        if (!embeddings_->holds(*found)) entity_index_->embedded.add(ScopeIds::of(s), *found);
        embeddings_->put(*found, *e.embedding);
      }
      if (s.entity_type != e.entity_type) s.entity_type = std::move(e.entity_type);
      continue;
    }
    const auto position = static_cast<std::uint32_t>(entities_.size());
    EntityEntry s;
    s.name = std::move(e.name);
    s.entity_type = std::move(e.entity_type);
    // The embedding goes under the position the entry is about to take, entities_.size() before
    // the push.
    if (e.embedding) embeddings_->put(position, *e.embedding);
    s.created_at = std::move(e.created_at);
    s.user_id = filter.user_id;
    s.agent_id = filter.agent_id;
    s.run_id = filter.run_id;
    s.mentions = 1;
    s.name_hash = name_hash;
    entities_.push_back(std::move(s));
    entity_index_->add(entities_.back(), position, e.embedding.has_value());
  }
}

void FlatGraph::add_relations_now(std::vector<Relation> relations, std::vector<Entity> entities,
                                  const MemoryFilter& filter) {
  // The entity lock is released before the relation lock is taken: never both here.
  add_entities_now(std::move(entities), filter);
  // Relations are not checked against stored entities; a triple naming an entity never added is
  // stored as it comes.
  const auto scope = key_of(filter);
  std::unique_lock lock(relation_lock_);
  for (auto& r : relations) {
    const std::uint64_t hash = TripleHash{}(r.triple);
    bool found = false;
    for (const std::uint32_t p : relation_index_->by_triple.find(scope, hash)) {
      StoredRelation& s = relations_[p].stored;
      // Only a valid twin in the filter's scope is merged. A triple repeated within the batch
      // merges into the copy appended earlier.
      if (s.valid && s.triple == r.triple && in_scope(s, filter)) {
        ++s.mentions;
        found = true;
        break;
      }
    }
    if (found) continue;
    // A soft-deleted twin stays as it is: the triple comes back as a fresh relation.
    RelationEntry entry;
    StoredRelation& s = entry.stored;
    s.triple = std::move(r.triple);
    s.created_at = std::move(r.created_at);
    s.user_id = filter.user_id;
    s.agent_id = filter.agent_id;
    s.run_id = filter.run_id;
    s.mentions = 1;
    s.valid = true;
    entry.triple_hash = hash;
    const auto position = static_cast<std::uint32_t>(relations_.size());
    relations_.push_back(std::move(entry));
    relation_index_->add(relations_.back(), position);
  }
}

// Runs a case-insensitive substring match over source, destination and relationship of the valid
// relations in scope, kept in filing order and unscored up to limit rows. An empty query matches
// every valid relation, and a limit of 0 returns nothing.
std::vector<GraphSearchResult> FlatGraph::search_now(const std::string& query,
                                                     const MemoryFilter& filter,
                                                     std::size_t limit) const {
  const std::string needle = vector::lower_text(query);
  // Only relation_lock_ is taken, because no entity data is read.
  std::shared_lock lock(relation_lock_);
  std::vector<GraphSearchResult> out;
  for (const std::uint32_t p : relation_index_->by_scope.find(ScopeIds::of(filter))) {
    if (out.size() >= limit) break;
    const StoredRelation& r = relations_[p].stored;
    if (!r.valid) continue;
    const GraphRelation& t = r.triple;
    if (vector::lower_text(t.source).find(needle) != std::string::npos ||
        vector::lower_text(t.destination).find(needle) != std::string::npos ||
        vector::lower_text(t.relationship).find(needle) != std::string::npos) {
      out.push_back({t, std::nullopt});
    }
  }
  return out;
}

std::vector<std::vector<GraphSearchResult>> FlatGraph::search_by_embeddings_now(
    std::span<const std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
    float threshold) const {
  // One list per embedding; a list stays empty where the scan finds no entity.
  std::vector<std::vector<GraphSearchResult>> out(embeddings.size());
  std::shared_lock entities(entity_lock_);
  const auto owners = entity_index_->embedded.find(ScopeIds::of(filter));
  // Embeddings go to the table in groups whose hits could not pass kMaxHeldHits, so that a
  // batch resembling the whole scope holds a bounded number at once.
  const std::size_t group =
      std::max<std::size_t>(kMaxHeldHits / std::max<std::size_t>(owners.size(), 1), 1);
  // The relation lock is taken only once some group has hits, then kept to the end. The entity
  // lock stays held throughout, because relations_around_now reads entities_.
  std::shared_lock relations(relation_lock_, std::defer_lock);
  std::vector<std::span<const float>> queries;
  // Example: with 1000 embedded owners the group is 4194 embeddings, so one group holds at most
  // 4,194,000 hits. With no owners the divisor becomes 1.
  for (std::size_t first = 0; first < embeddings.size(); first += group) {
    const std::size_t last = std::min(embeddings.size(), first + group);
    queries.assign(embeddings.begin() + static_cast<std::ptrdiff_t>(first),
                   embeddings.begin() + static_cast<std::ptrdiff_t>(last));
    // (entity index, similarity) in store order, for each embedding of the group.
    const auto kept = embeddings_->scan(queries, threshold, owners);
    std::size_t hits = 0;
    for (const auto& k : kept) hits += k.size();
    if (hits == 0) continue;
    if (!relations.owns_lock()) relations.lock();
    auto around = [&](std::size_t i) {
      if (!kept[i].empty()) out[first + i] = relations_around_now(kept[i], filter, limit);
    };
    // Each call writes only its own out slot and reads under the shared locks, so heavy groups can
    // spread over the scan pool.
    if (hits >= kParallelHits) {
      vector::parallel_for(kept.size(), around);
    } else {
      for (std::size_t i = 0; i < kept.size(); ++i) around(i);
    }
  }
  return out;
}

// Walks the hit entities in the given order and gathers the valid in-filter relations that have
// the entity at either end. The first relation met for each triple is kept with that entity's
// similarity, then best_first ranks them. Example: A (0.7) touching r1 and r2, then B (0.9)
// touching r2 and r3, give [(r1, 0.7), (r2, 0.7), (r3, 0.9)]; limit 2 returns r3, then r1.
std::vector<GraphSearchResult> FlatGraph::relations_around_now(
    std::span<const std::pair<std::uint32_t, float>> kept, const MemoryFilter& filter,
    std::size_t limit) const {
  const auto scope = key_of(filter);
  // (relation index, score) in the order produced.
  std::vector<std::pair<std::uint32_t, float>> produced;
  FirstTriples<RelationEntry> seen(relations_);
  for (const auto& [owner, similarity] : kept) {
    const EntityEntry& e = entities_[owner];
    for (const std::uint32_t p : relation_index_->by_endpoint.find(scope, e.name_hash)) {
      const StoredRelation& r = relations_[p].stored;
      if (!r.valid || !in_scope(r, filter)) continue;
      // The endpoint index is keyed by hash, so a relation filed under a colliding name is dropped
      // here.
      if (r.triple.source != e.name && r.triple.destination != e.name) continue;
      // Dedupes by triple text rather than by position, because separate positions can carry one
      // triple, for example the same triple added under two users and searched with no user id.
      if (seen.insert(p)) produced.emplace_back(p, similarity);
    }
  }
  const auto order = best_first(produced, limit);
  std::vector<GraphSearchResult> out;
  out.reserve(order.size());
  for (const std::uint32_t i : order) {
    const auto& [p, score] = produced[i];
    out.push_back({relations_[p].stored.triple, score});
  }
  return out;
}

// Clears valid on every stored relation with this exact triple whose ids pass the filter, not only
// the first one. Triples with no match are skipped, and cleared entries stay in place for
// relations() to list.
void FlatGraph::invalidate_relations_now(const std::vector<GraphRelation>& triples,
                                         const MemoryFilter& filter) {
  const auto scope = key_of(filter);
  std::unique_lock lock(relation_lock_);
  for (const auto& t : triples) {
    const std::uint64_t hash = TripleHash{}(t);
    for (const std::uint32_t p : relation_index_->by_triple.find(scope, hash)) {
      StoredRelation& r = relations_[p].stored;
      if (r.triple == t && in_scope(r, filter)) r.valid = false;
    }
  }
}

// Without a user id nothing is removed. Records stored with no user id never equal the user, so
// they survive.
void FlatGraph::delete_all_now(const MemoryFilter& filter) {
  if (!filter.user_id) return;
  const std::string& user = *filter.user_id;
  // Both locks are held while relations are removed, entity lock first as in
  // search_by_embeddings_now; the relation lock is released before the entities are compacted.
  std::unique_lock entities(entity_lock_);
  {
    std::unique_lock relations(relation_lock_);
    std::erase_if(relations_, [&](const RelationEntry& r) { return r.stored.user_id == user; });
    // Positions moved: the indexes are filed afresh.
    relation_index_->clear();
    for (std::size_t i = 0; i < relations_.size(); ++i) {
      relation_index_->add(relations_[i], static_cast<std::uint32_t>(i));
    }
  }
  // Survivors keep their order; their embeddings follow them to their new indices.
  std::vector<std::uint32_t> new_index(entities_.size(), detail::EmbeddingTable::kNoOwner);
  std::size_t kept = 0;
  // Example: entities [a(u1), b(u2), c(u1)] with user u1 give new_index [kNoOwner, 0, kNoOwner],
  // and b moves to 0.
  for (std::size_t i = 0; i < entities_.size(); ++i) {
    if (entities_[i].user_id == user) continue;
    new_index[i] = static_cast<std::uint32_t>(kept);
    if (kept != i) entities_[kept] = std::move(entities_[i]);
    ++kept;
  }
  entities_.resize(kept);
  // Renumbering comes before the refile, because the refile asks holds about the new positions.
  embeddings_->renumber(new_index);
  entity_index_->clear();
  for (std::size_t i = 0; i < entities_.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    entity_index_->add(entities_[i], position, embeddings_->holds(position));
  }
}

// Clears relations under their own lock first, then entities and embeddings; the two locks are
// never held together.
void FlatGraph::reset_now() {
  {
    std::unique_lock relations(relation_lock_);
    relations_.clear();
    relation_index_->clear();
  }
  std::unique_lock entities(entity_lock_);
  entities_.clear();
  embeddings_->clear();
  entity_index_->clear();
}

// Copies every entity in storage order, whatever its scope. out.size() equals the entry's
// position, because each entry adds exactly one element, and that position is the embedding table
// key.
std::vector<FlatGraph::StoredEntity> FlatGraph::entities() const {
  std::shared_lock lock(entity_lock_);
  std::vector<StoredEntity> out;
  out.reserve(entities_.size());
  for (const auto& e : entities_) {
    StoredEntity s{e.name,    e.entity_type, std::nullopt, e.created_at,
                   e.user_id, e.agent_id,    e.run_id,     e.mentions};
    const auto position = static_cast<std::uint32_t>(out.size());
    if (embeddings_->holds(position)) s.embedding = embeddings_->read(position);
    out.push_back(std::move(s));
  }
  return out;
}

// Copies every relation, invalidated ones included.
std::vector<FlatGraph::StoredRelation> FlatGraph::relations() const {
  std::shared_lock lock(relation_lock_);
  std::vector<StoredRelation> out;
  out.reserve(relations_.size());
  for (const auto& r : relations_) out.push_back(r.stored);
  return out;
}

// The Task methods run their synchronous *_now counterpart inside the task body and always return
// success.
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
  // A one-element span over the argument yields a one-element result, so index 0 is always
  // present.
  co_return std::move(search_by_embeddings_now({&embedding, 1}, filter, limit, threshold)[0]);
}

Task<std::vector<std::vector<GraphSearchResult>>> FlatGraph::search_by_embeddings(
    std::vector<std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
    float threshold, SearchFailure) {
  co_return search_by_embeddings_now(embeddings, filter, limit, threshold);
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
