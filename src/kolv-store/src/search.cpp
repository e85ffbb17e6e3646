#include "kolv/core/saturating.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "trace_fields.hpp"

namespace kolv::store {

using telemetry::Level;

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
  const bool reranking = rerank && reranker;
  // Reranking widens the candidate set so the reranker has more than `limit` to choose from.
  const std::size_t fetch =
      reranking ? core::saturating_product(limit, config_.reranker->top_k_multiplier) : limit;
  const MemoryFilter graph_filter = ids.filter();

  auto joined = co_await runtime::join(vector_index->search(*query_vector, fetch, &vector_filter),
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

  bool ranked = false;
  if (reranking && !hits->empty()) {
    std::vector<reranker::RerankDocument> documents;
    for (const auto& hit : *hits) {
      if (auto text = stored_text(hit.metadata)) {
        documents.push_back({std::move(*text), hit.metadata, hit.id, hit.score});
      }
    }
    auto reranked = co_await reranker->rerank(query, documents, limit);
    if (reranked) {
      telemetry::event(span.id(), Level::Debug, kEngineTarget, "reranked results", [&] {
        return telemetry::Fields{{"count", static_cast<std::uint64_t>(reranked->size())}};
      });
      for (const auto& r : *reranked) {
        result.memories.push_back(payload_to_memory_item(r.id, r.metadata, r.score));
      }
      ranked = true;
    } else {
      telemetry::event(span.id(), Level::Warn, kEngineTarget,
                       "reranking failed, using original results", [&] {
                         return telemetry::Fields{{"error", reranked.error().display()}};
                       });
      if (hits->size() > limit) hits->resize(limit);
    }
  }
  if (!ranked) {
    for (const auto& hit : *hits) {
      result.memories.push_back(payload_to_memory_item(hit.id, hit.metadata, hit.score));
    }
  }
  co_return result;
}

}  // namespace kolv::store
