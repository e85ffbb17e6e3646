/*
 * Runs the graph memory pipeline over a GraphStore, an LLM and an embedder. add extracts entities,
 * then relations among them, embeds the entity names, stamps one clock value and writes everything
 * to the store. It then asks the LLM which nearby stored relations the new text contradicts and
 * soft-deletes those. search extracts entities from the query, gathers relations around their
 * embeddings with a widened per-entity limit and reranks the merged hits with BM25. After add's
 * write succeeds, a failed or empty candidate search or a failed contradiction extraction still
 * returns the written triples.
 */
#include "kolv/graph/memory.hpp"

#include "bm25.hpp"
#include "extraction.hpp"
#include "kolv/core/saturating.hpp"
#include "triple.hpp"

namespace kolv::graph {

using telemetry::Level;

namespace {

// The contradiction check and the graph search look around each entity with these.
constexpr std::size_t kConflictCandidates = 50;
// A raw cosine, passed unchanged to the store by both the contradiction search and the query
// search.
constexpr float kGraphSimilarityThreshold = 0.5f;
// search asks each entity for limit times this many relations, e.g. 30 for a limit of 10, so BM25
// reranks a wider pool before cutting back to limit.
constexpr std::size_t kGraphSearchWidening = 3;

// One embedding call for the entity names, in entity order; the reply is returned uncounted.
Task<std::vector<std::vector<float>>> embed_names(embedding::EmbeddingClient& embedder,
                                                  const std::vector<Entity>& entities) {
  std::vector<std::string> names;
  names.reserve(entities.size());
  for (const auto& e : entities) names.push_back(e.name);
  co_return co_await embedder.embed(names);
}

// The relations around each vector, searched in one store call; a triple met again is
// dropped, so the first hit of a triple, in vector order, keeps its place and its score.
Task<std::vector<GraphSearchResult>> relations_around(GraphStore& store,
                                                      std::vector<std::vector<float>> vectors,
                                                      const MemoryFilter& filter,
                                                      std::size_t per_vector,
                                                      SearchFailure on_failure) {
  std::vector<GraphSearchResult> merged;
  // With no vectors the store is not called.
  if (vectors.empty()) co_return merged;
  // (g++ 12: see kolv/runtime/task.hpp)
  auto searching = store.search_by_embeddings(std::move(vectors), filter, per_vector,
                                              kGraphSimilarityThreshold, on_failure);
  auto found = co_await std::move(searching);
  if (!found) co_return fail(std::move(found.error()));
  TripleSet seen;
  // Example: hits [[t1 0.9, t2 0.8], [t2 0.95, t3 0.7]] merge to t1 0.9, t2 0.8, t3 0.7; the later
  // t2 is dropped despite its higher score.
  for (auto& hits : *found) {
    for (auto& hit : hits) {
      if (!seen.insert(hit.triple).second) continue;
      merged.push_back(std::move(hit));
    }
  }
  co_return merged;
}

}  // namespace

GraphMemory::GraphMemory(std::shared_ptr<GraphStore> store, std::shared_ptr<llm::LlmClient> llm,
                         std::optional<std::string> custom_prompt,
                         std::shared_ptr<embedding::EmbeddingClient> embedder, Clock clock)
    : store_(std::move(store)),
      llm_(std::move(llm)),
      custom_prompt_(std::move(custom_prompt)),
      embedder_(std::move(embedder)),
      clock_(clock) {}

// Fails with a config error when the store or the LLM is missing. Returns the triples of every
// extracted relation, including those that only raised a stored mention count.
Task<std::vector<GraphRelation>> GraphMemory::add(const std::string& text,
                                                  const MemoryFilter& filter,
                                                  telemetry::SpanId span) {
  if (!store_) co_return fail(KolvError::config("graph store not configured"));
  if (!llm_) co_return fail(KolvError::config("graph LLM not configured"));

  auto entities = co_await extract_entities(*llm_, text, custom_prompt_, span);
  if (!entities) co_return fail(std::move(entities.error()));
  telemetry::count_event(span, kGraphMemoryTarget, "graph: extracted entities", entities->size());
  // With no entities there is no relation call and no write, and the result is empty.
  if (entities->empty()) co_return std::vector<GraphRelation>{};

  // The custom prompt replaces the entity prompt only.
  auto relations = co_await extract_relations(*llm_, text, *entities, std::nullopt, span);
  if (!relations) co_return fail(std::move(relations.error()));
  telemetry::count_event(span, kGraphMemoryTarget, "graph: extracted relations", relations->size());

  // A short reply is no error here: entities past the last vector go unembedded.
  auto vectors = co_await embed_names(*embedder_, *entities);
  if (!vectors) co_return fail(std::move(vectors.error()));

  // One clock reading stamps this call's embedded entities and all its relations; an entity left
  // without a vector keeps the created_at it came with.
  const std::string now = clock_();
  for (std::size_t i = 0; i < entities->size() && i < vectors->size(); ++i) {
    (*entities)[i].embedding = (*vectors)[i];
    (*entities)[i].created_at = now;
  }
  for (auto& r : *relations) r.created_at = now;

  std::vector<GraphRelation> result;
  result.reserve(relations->size());
  // The triples are copied out now, because relations is moved into the store below.
  for (const auto& r : *relations) result.push_back(r.triple);

  if (auto written =
          co_await store_->add_relations(std::move(*relations), std::move(*entities), filter);
      !written) {
    co_return fail(std::move(written.error()));
  }

  // Every returned vector is searched, also any past the number of entities.
  auto candidates = co_await relations_around(*store_, std::move(*vectors), filter,
                                              kConflictCandidates, SearchFailure::CountsAsNoHits);
  // Once the write has succeeded, a failed or empty candidate search ends the call with success
  // and no contradiction check.
  if (!candidates || candidates->empty()) co_return result;

  auto deletions = co_await extract_deletions(*llm_, *candidates, text, span);
  // Here a failure is only logged as a warning, because the new relations are already stored.
  if (!deletions) {
    telemetry::event(span, Level::Warn, kGraphMemoryTarget, "graph conflict detection failed", [&] {
      return telemetry::Fields{{"error", deletions.error().display()}};
    });
    co_return result;
  }
  if (deletions->empty()) co_return result;
  telemetry::count_event(span, kGraphMemoryTarget, "graph: soft-deleting contradicted relations",
                         deletions->size());
  // The deletions go to the store as the LLM named them; the store confines them to the scope.
  if (auto r = co_await store_->invalidate_relations(std::move(*deletions), filter); !r) {
    co_return fail(std::move(r.error()));
  }
  co_return result;
}

Task<std::vector<GraphSearchResult>> GraphMemory::search(const std::string& query,
                                                         const MemoryFilter& filter,
                                                         std::size_t limit,
                                                         telemetry::SpanId span) {
  // Without a store or an LLM the search returns no hits rather than an error, unlike add.
  if (!store_ || !llm_) co_return std::vector<GraphSearchResult>{};
  auto entities = co_await extract_entities(*llm_, query, custom_prompt_, span);
  if (!entities) co_return fail(std::move(entities.error()));
  if (entities->empty()) co_return std::vector<GraphSearchResult>{};
  telemetry::count_event(span, kGraphMemoryTarget, "graph search: extracted entities from query",
                         entities->size());

  auto vectors = co_await embed_names(*embedder_, *entities);
  if (!vectors) co_return fail(std::move(vectors.error()));

  // This call passes EndsTheBatch, where add passes CountsAsNoHits; any error the store returns
  // fails the query.
  auto merged = co_await relations_around(*store_, std::move(*vectors), filter,
                                          core::saturating_product(limit, kGraphSearchWidening),
                                          SearchFailure::EndsTheBatch);
  if (!merged) co_return fail(std::move(merged.error()));
  // With no hits the rerank is skipped.
  if (merged->empty()) co_return std::move(*merged);

  auto ranked = bm25::rerank(*merged, query, limit);
  telemetry::count_event(span, kGraphMemoryTarget, "graph search: BM25 reranked", ranked.size());
  co_return ranked;
}

Task<void> GraphMemory::delete_all(const MemoryFilter& filter) {
  // With no store, deleting and resetting count as done.
  if (!store_) co_return Result<void>{};
  co_return co_await store_->delete_all(filter);
}

Task<void> GraphMemory::reset() {
  if (!store_) co_return Result<void>{};
  co_return co_await store_->reset();
}

}  // namespace kolv::graph
