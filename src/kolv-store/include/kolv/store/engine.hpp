// MemoryEngine: the memory layer's engine, built from one configuration and shared by
// reference counting between its callers and its running operations.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/dedup/scorer.hpp"
#include "kolv/embedding/client.hpp"
#include "kolv/graph/memory.hpp"
#include "kolv/graph/store.hpp"
#include "kolv/history/sqlite.hpp"
#include "kolv/llm/client.hpp"
#include "kolv/reranker/client.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/store/payload.hpp"
#include "kolv/telemetry/trace.hpp"
#include "kolv/vector/index.hpp"

namespace kolv::store {

// The graph memory records under the engine's target too; the text is written there, once.
inline constexpr std::string_view kEngineTarget = graph::kGraphMemoryTarget;

// The services an engine works with, each held by shared reference. create_services builds
// them from the configuration; a test may build them itself and keep its own handles.
struct EngineServices {
  std::shared_ptr<llm::LlmClient> llm;
  std::shared_ptr<embedding::EmbeddingClient> embedder;
  std::shared_ptr<vector::VectorIndex> vector_index;
  std::shared_ptr<history::SqliteHistory> history_store;
  std::shared_ptr<reranker::RerankerClient> reranker;  // with a `reranker` section only
  std::shared_ptr<graph::GraphStore> graph_store;      // with a `graph` section only
  std::shared_ptr<llm::LlmClient> graph_llm;           // with a `graph` section only
};

// Builds, in order, the chat client, the embedding client, the vector index, the history
// store, the reranker (with a `reranker` section) and the graph memory (with a `graph`
// section); the first failure ends construction with its error. Clients run their network
// transfers on the executor of the awaiting task (unwrapped from its strand).
Task<EngineServices> create_services(config::MemoryEngineConfig config);

// Every operation runs as one task (the caller spawns it on a strand of its own); the engine
// holds no lock and its fields never change after create(), so any number of operations may
// run on one engine at once. Each operation keeps the engine alive until it ends.
class MemoryEngine : public std::enable_shared_from_this<MemoryEngine> {
 public:
  // create_services, then the engine over them.
  static Task<std::shared_ptr<MemoryEngine>> create(config::MemoryEngineConfig config);
  // The engine over services already built (at least the chat and embedding clients, the
  // vector index and the history store); logs "MemoryEngine initialized".
  static std::shared_ptr<MemoryEngine> create(config::MemoryEngineConfig config,
                                              EngineServices services);

  // Raw (`infer` false): every non-system message stored unchanged. With inference: facts
  // extracted by the LLM and applied as its ADD/UPDATE/DELETE/NONE decisions, beside graph
  // extraction.
  Task<AddResult> add(std::vector<ChatMessage> messages, OptText user_id, OptText agent_id,
                      OptText run_id, std::optional<Json> metadata, bool infer);
  Task<SearchResult> search(std::string query, OptText user_id, OptText agent_id, OptText run_id,
                            std::size_t limit, std::optional<Json> filters, bool rerank);
  Task<MemoryItem> get(Uuid memory_id);
  // Ascending by memory id.
  Task<std::vector<MemoryItem>> get_all(OptText user_id, OptText agent_id, OptText run_id,
                                        std::optional<Json> filters);
  Task<void> update(Uuid memory_id, std::string new_text);
  Task<void> remove(Uuid memory_id);
  Task<void> delete_all(OptText user_id, OptText agent_id, OptText run_id);
  // Oldest first.
  Task<std::vector<MemoryEvent>> history(Uuid memory_id);
  Task<void> reset();

  const config::MemoryEngineConfig& config() const { return config_; }

 private:
  MemoryEngine(config::MemoryEngineConfig config, EngineServices services);

  // The steps of an add; `span` is the add's span, the parent of their events.
  Task<AddResult> add_raw(const std::vector<ChatMessage>& messages, const ScopeIds& ids,
                          const std::optional<Json>& metadata, telemetry::SpanId span);
  Task<AddResult> add_with_inference(const std::vector<ChatMessage>& messages, const ScopeIds& ids,
                                     const std::optional<Json>& metadata, telemetry::SpanId span);
  // The vector branch of an add with inference: the changes it made, in order.
  Task<std::vector<MemoryActionResult>> add_vector_with_inference(
      const std::vector<ChatMessage>& messages, const ScopeIds& ids,
      const std::optional<Json>& metadata, const MemoryFilter& filter, telemetry::SpanId span);

  // The steps of the vector branch of an add with inference, after the facts: the stored
  // memories similar to them, the LLM's decision against those, and its application.
  struct DecisionPlan {
    std::vector<dedup::MemoryDecision> decisions;
    dedup::IdMapping mapping;  // the small ids the LLM was shown
  };
  Task<std::vector<dedup::Candidate>> find_candidates(const std::vector<Fact>& facts,
                                                      const MemoryFilter& filter);
  Task<DecisionPlan> decide(const std::vector<Fact>& facts,
                            std::vector<dedup::Candidate> candidates, telemetry::SpanId span);
  Task<std::vector<MemoryActionResult>> apply_decisions(const DecisionPlan& plan,
                                                        const ScopeIds& ids,
                                                        const std::optional<Json>& metadata,
                                                        telemetry::SpanId span);
  // The steps of apply_decisions, one per action, each with the add's own settings; the three
  // that change a memory return the change they recorded.
  struct DecisionContext {
    const ScopeIds& ids;
    const std::optional<Json>& metadata;
    std::string timestamp;
    telemetry::SpanId span;
  };
  Task<MemoryActionResult> add_decided(const std::string& text, const DecisionContext& context);
  Task<MemoryActionResult> update_decided(Uuid id, const std::string& text,
                                          const DecisionContext& context);
  Task<MemoryActionResult> delete_decided(Uuid id);
  asio::awaitable<void> keep_decided(Uuid id, const DecisionContext& context);

  // At least one vector per text, in text order (a shorter reply is an embedding error); a
  // longer reply is returned whole.
  Task<std::vector<std::vector<float>>> embed_texts(std::vector<std::string> texts);
  Task<std::vector<float>> embed_text(std::string text);
  // The graph side of an add with inference: the graph memory's add, or no relations without
  // a graph store.
  Task<std::vector<GraphRelation>> graph_branch(const std::string& text, const MemoryFilter& filter,
                                                telemetry::SpanId span);
  // The graph side of a search: the graph memory's hits, or none without a graph store.
  Task<std::vector<graph::GraphSearchResult>> graph_search(const std::string& query,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           telemetry::SpanId span);

  // The services, set once by create() and never changed.
  std::shared_ptr<llm::LlmClient> llm_;
  std::shared_ptr<embedding::EmbeddingClient> embedder_;
  std::shared_ptr<vector::VectorIndex> vector_index_;
  std::shared_ptr<history::SqliteHistory> history_store_;
  std::shared_ptr<reranker::RerankerClient> reranker_;
  std::shared_ptr<graph::GraphMemory> graph_memory_;  // with a graph store only
  config::MemoryEngineConfig config_;
};

}  // namespace kolv::store
