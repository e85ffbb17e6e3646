/*
 * Semantic search over stored memories, with optional reranking and graph relations returned
 * alongside. search embeds the query and then runs the vector search and the graph search
 * together. A vector failure fails the whole call, while a graph failure only logs a WARN and
 * leaves the relations empty. With reranking requested and a reranker present, more candidates are
 * fetched and reranked_items cuts them back to limit. Otherwise the vector hits become items in
 * the order found, each carrying its score.
 */
#include "kolv/core/saturating.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "trace_fields.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {

// Each item keeps the hit's id, metadata and score.
std::vector<MemoryItem> items_of(const std::vector<vector::VectorSearchResult>& hits) {
  std::vector<MemoryItem> items;
  items.reserve(hits.size());
  for (const auto& hit : hits)
    items.push_back(payload_to_memory_item(hit.id, hit.metadata, hit.score));
  return items;
}

// The hits as the reranker orders them, at most `limit`; hits without a stored text are not
// shown to it. When it fails: a WARN event and the first `limit` hits as found.
asio::awaitable<std::vector<MemoryItem>> reranked_items(
    reranker::RerankerClient& reranker, const std::string& query,
    std::vector<vector::VectorSearchResult>& hits, std::size_t limit, telemetry::SpanId span) {
  std::vector<reranker::RerankDocument> documents;
  // Only hits with stored text become documents, so the reranker may see fewer candidates than
  // were fetched.
  for (const auto& hit : hits) {
    if (auto text = stored_text(hit.metadata)) {
      documents.push_back({std::move(*text), hit.metadata, hit.id, hit.score});
    }
  }
  // The reranker is asked for at most limit results.
  auto reranked = co_await reranker.rerank(query, documents, limit);
  if (!reranked) {
    telemetry::event(span, Level::Warn, kEngineTarget, "reranking failed, using original results",
                     [&] {
                       return telemetry::Fields{{"error", reranked.error().display()}};
                     });
    // On failure the caller's hits are truncated in place: with limit 3 and 12 fetched hits, the
    // first 3 in search order are returned.
    if (hits.size() > limit) hits.resize(limit);
    co_return items_of(hits);
  }
  telemetry::count_event(span, kEngineTarget, "reranked results", reranked->size());
  std::vector<MemoryItem> items;
  items.reserve(reranked->size());
  for (const auto& r : *reranked)
    items.push_back(payload_to_memory_item(r.id, r.metadata, r.score));
  co_return items;
}

}  // namespace

Task<SearchResult> MemoryEngine::search(std::string query, OptText user_id, OptText agent_id,
                                        OptText run_id, std::size_t limit,
                                        std::optional<Json> filters, bool rerank) {
  auto self = shared_from_this();
  telemetry::Span span(Level::Info, kEngineTarget, "search", fields_when_recording([&] {
                         return telemetry::Fields{{"query", query},
                                                  optional_id_field("user_id", user_id),
                                                  optional_id_field("agent_id", agent_id),
                                                  optional_id_field("run_id", run_id),
                                                  {"limit", static_cast<std::uint64_t>(limit)},
                                                  {"rerank", rerank}};
                       }));

  auto query_vector = co_await embed_text(query);
  if (!query_vector) co_return fail(std::move(query_vector.error()));

  const ScopeIds ids{std::move(user_id), std::move(agent_id), std::move(run_id)};
  MemoryFilter vector_filter = ids.filter();
  vector_filter.metadata = std::move(filters);
  // A null reranker_ turns a rerank request into a plain search.
  const bool reranking = rerank && reranker_;
  // Reranking widens the candidate set so the reranker has more than `limit` to choose from.
  const std::size_t fetch =
      reranking ? core::saturating_product(limit, config_.reranker->top_k_multiplier) : limit;
  // The graph filter is built separately because vector_filter alone receives the metadata
  // filters.
  const MemoryFilter graph_filter = ids.filter();

  auto joined = co_await runtime::join(vector_index_->search(*query_vector, fetch, &vector_filter),
                                       graph_search(query, graph_filter, limit, span.id()));
  auto& hits = std::get<0>(joined);
  auto& graph_hits = std::get<1>(joined);
  if (!hits) co_return fail(std::move(hits.error()));

  SearchResult result;
  if (graph_hits) {
    for (auto& g : *graph_hits) result.relations.push_back(std::move(g.triple));
  } else {
    telemetry::event(span.id(), Level::Warn, kEngineTarget, "graph search failed", [&] {
      return telemetry::Fields{{"error", graph_hits.error().display()}};
    });
  }

  // With no hits there is nothing to rerank, so the reranker is not called.
  if (reranking && !hits->empty()) {
    result.memories = co_await reranked_items(*reranker_, query, *hits, limit, span.id());
  } else {
    result.memories = items_of(*hits);
  }
  co_return result;
}

}  // namespace kolv::store
