// GraphMemory: the graph half of an engine's add and search, over one graph store, the graph
// LLM, the entity prompt and the embedding client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/embedding/client.hpp"
#include "kolv/graph/store.hpp"
#include "kolv/llm/client.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::graph {

// The pipeline's events belong to the engine's add and search, and carry the engine's target;
// the engine records under this one.
inline constexpr std::string_view kGraphMemoryTarget = "kolv_store::engine";

// Holds its services by shared reference and keeps nothing between calls, so any number of
// calls may run at once. Events and the extraction calls' events go under `span`.
class GraphMemory {
 public:
  // The time text that stamps the records one add writes.
  using Clock = std::string (*)();

  GraphMemory(std::shared_ptr<GraphStore> store, std::shared_ptr<llm::LlmClient> llm,
              std::optional<std::string> custom_prompt,
              std::shared_ptr<embedding::EmbeddingClient> embedder, Clock clock);

  // Extracts entities and their relations from `text`, writes them within the filter's ids and
  // soft-deletes the stored relations the LLM finds contradicted; the extracted relations, in
  // reply order. Without a store or an LLM it fails before any call.
  Task<std::vector<GraphRelation>> add(const std::string& text, const MemoryFilter& filter,
                                       telemetry::SpanId span);
  // The stored relations around the entities of `query`, reranked by BM25 against it, at most
  // `limit`; none, at once, without a store or an LLM.
  Task<std::vector<GraphSearchResult>> search(const std::string& query, const MemoryFilter& filter,
                                              std::size_t limit, telemetry::SpanId span);

  // The scope operations of the engine, passed to the store (nothing without one).
  Task<void> delete_all(const MemoryFilter& filter);
  Task<void> reset();

 private:
  std::shared_ptr<GraphStore> store_;
  std::shared_ptr<llm::LlmClient> llm_;
  std::optional<std::string> custom_prompt_;
  std::shared_ptr<embedding::EmbeddingClient> embedder_;
  Clock clock_;
};

}  // namespace kolv::graph
