/*
 * Keeps a knowledge graph of entity relations in step with free text, and searches that graph.
 * add_graph has the graph LLM extract entities and then relations from the text, embeds the entity
 * names and writes both to the graph store. It then searches near every embedding for stored
 * triples so the LLM can name those the text contradicts, and the store soft-deletes them.
 * search_graph extracts and embeds the entities of a query the same way, searches around each one
 * with a widened width and BM25-reranks the merged hits. Both merge hits through
 * merge_new_triples, so a triple found from several entities counts once.
 */
#include "kolv/graph/bm25.hpp"
#include "kolv/graph/extraction.hpp"
#include "kolv/graph/triple.hpp"
#include "kolv/store/clock.hpp"
#include "kolv/store/engine.hpp"
#include "saturating.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {

// The contradiction check and the graph search look around each entity with these.
constexpr std::size_t kConflictCandidates = 50;
// Minimum similarity passed to every embedding search, in both add_graph and search_graph.
constexpr float kGraphSimilarityThreshold = 0.5f;
// search_graph asks each entity for limit times this many hits, so the reranker gets more
// candidates than it returns.
constexpr std::size_t kGraphSearchWidening = 3;

// Appends the hits whose triple was not met before; the first hit of a triple keeps its place
// and its score.
void merge_new_triples(std::vector<graph::GraphSearchResult>& into, graph::TripleSet& seen,
                       std::vector<graph::GraphSearchResult> hits) {
  for (auto& hit : hits) {
    // The key is source, relationship and destination only. The same triple reached from two
    // entities with different scores is therefore kept once.
    if (!seen.insert({hit.source, hit.relationship, hit.destination}).second) continue;
    into.push_back(std::move(hit));
  }
}

}  // namespace

// Returns the relations just extracted, not what the store holds, and returns them whether or not
// conflict detection succeeds. A missing graph store or graph LLM is a configuration error here,
// while search_graph treats it as no results.
Task<std::vector<GraphRelation>> MemoryEngine::add_graph(const std::string& text,
                                                         const MemoryFilter& filter,
                                                         telemetry::SpanId span) {
  if (!graph_store) co_return fail(KolvError::config("graph store not configured"));
  if (!graph_llm) co_return fail(KolvError::config("graph LLM not configured"));
  const auto& custom_prompt = config_.graph->custom_prompt;

  auto entities = co_await graph::extract_entities(*graph_llm, text, custom_prompt, span);
  if (!entities) co_return fail(std::move(entities.error()));
  telemetry::count_event(span, kEngineTarget, "graph: extracted entities", entities->size());
  // No entities means no relation call, no embedding and no write.
  if (entities->empty()) co_return std::vector<GraphRelation>{};

  // The custom prompt replaces the entity prompt only.
  auto relations =
      co_await graph::extract_relations(*graph_llm, text, *entities, std::nullopt, span);
  if (!relations) co_return fail(std::move(relations.error()));
  telemetry::count_event(span, kEngineTarget, "graph: extracted relations", relations->size());

  std::vector<std::string> names;
  names.reserve(entities->size());
  for (const auto& e : *entities) names.push_back(e.name);
  // A short reply is no error here: entities past the last vector go unembedded.
  auto vectors = co_await embedder->embed(names);
  if (!vectors) co_return fail(std::move(vectors.error()));

  const std::string now = chrono_now();
  // Entities past the last vector are also left without created_at.
  for (std::size_t i = 0; i < entities->size() && i < vectors->size(); ++i) {
    (*entities)[i].embedding = (*vectors)[i];
    (*entities)[i].created_at = now;
  }
  // Relations and entities share the one timestamp taken above.
  for (auto& r : *relations) r.created_at = now;

  std::vector<GraphRelation> result;
  result.reserve(relations->size());
  // The result is copied out before the relations are moved into the store.
  for (const auto& r : *relations) result.push_back({r.source, r.relationship, r.destination});

  // A failed write fails the whole add before any conflict search runs.
  if (auto written =
          co_await graph_store->add_relations(std::move(*relations), std::move(*entities), filter);
      !written) {
    co_return fail(std::move(written.error()));
  }

  // Every returned vector is searched, also any past the number of entities; a failed search
  // counts as no hits.
  std::vector<graph::GraphSearchResult> candidates;
  graph::TripleSet seen;
  // The vectors can be moved out here because each entity was given its own copy above. The search
  // runs after the write, so the store already holds the new relations.
  for (auto& vector : *vectors) {
    auto hits = co_await graph_store->search_by_embedding(
        std::move(vector), filter, kConflictCandidates, kGraphSimilarityThreshold);
    if (hits) merge_new_triples(candidates, seen, std::move(*hits));
  }
  // If nothing lies near any entity, the deletion prompt is not sent.
  if (candidates.empty()) co_return result;

  auto deletions = co_await graph::extract_deletions(*graph_llm, candidates, text, span);
  // A failed conflict check is only logged; the relations written above stay and are returned.
  if (!deletions) {
    telemetry::event(span, Level::Warn, kEngineTarget, "graph conflict detection failed", [&] {
      return telemetry::Fields{{"error", deletions.error().display()}};
    });
    co_return result;
  }
  if (deletions->empty()) co_return result;
  telemetry::count_event(span, kEngineTarget, "graph: soft-deleting contradicted relations",
                         deletions->size());
  // The deletions go to the store as the LLM named them; the store confines them to the scope.
  if (auto r = co_await graph_store->invalidate_relations(std::move(*deletions), filter); !r) {
    co_return fail(std::move(r.error()));
  }
  co_return result;
}

// A missing graph store or LLM yields an empty list rather than an error, unlike add_graph.
Task<std::vector<graph::GraphSearchResult>> MemoryEngine::search_graph(const std::string& query,
                                                                       const MemoryFilter& filter,
                                                                       std::size_t limit,
                                                                       telemetry::SpanId span) {
  if (!graph_store || !graph_llm) co_return std::vector<graph::GraphSearchResult>{};
  auto entities =
      co_await graph::extract_entities(*graph_llm, query, config_.graph->custom_prompt, span);
  if (!entities) co_return fail(std::move(entities.error()));
  if (entities->empty()) co_return std::vector<graph::GraphSearchResult>{};
  telemetry::count_event(span, kEngineTarget, "graph search: extracted entities from query",
                         entities->size());

  std::vector<std::string> names;
  names.reserve(entities->size());
  for (const auto& e : *entities) names.push_back(e.name);
  auto vectors = co_await embedder->embed(names);
  if (!vectors) co_return fail(std::move(vectors.error()));

  // For limit 10 this is 30 hits per entity. The product goes through saturating_product.
  const std::size_t per_entity = saturating_product(limit, kGraphSearchWidening);
  std::vector<graph::GraphSearchResult> merged;
  graph::TripleSet seen;
  for (auto& vector : *vectors) {
    auto hits = co_await graph_store->search_by_embedding(std::move(vector), filter, per_entity,
                                                          kGraphSimilarityThreshold);
    // Unlike the conflict search in add_graph, a failed search here fails the whole query.
    if (!hits) co_return fail(std::move(hits.error()));
    merge_new_triples(merged, seen, std::move(*hits));
  }
  // An empty merge is returned as it is, without calling the reranker.
  if (merged.empty()) co_return merged;

  // BM25 ranks the merged triples against the raw query text and is given limit as its cut.
  auto ranked = graph::bm25::rerank(merged, query, limit);
  telemetry::count_event(span, kEngineTarget, "graph search: BM25 reranked", ranked.size());
  co_return ranked;
}

}  // namespace kolv::store
