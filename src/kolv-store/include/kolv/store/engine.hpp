// MemoryEngine: the memory layer's engine, built from one configuration and shared by
// reference counting between its callers and its running operations.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/embedding/lib.hpp"
#include "kolv/graph/lib.hpp"
#include "kolv/history/sqlite.hpp"
#include "kolv/llm/lib.hpp"
#include "kolv/reranker/lib.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/vector/lib.hpp"

namespace kolv::store {

using OptText = std::optional<std::string>;

class MemoryEngine : public std::enable_shared_from_this<MemoryEngine> {
 public:
  // Builds every service of the configuration in order; any failure ends construction.
  static Task<std::shared_ptr<MemoryEngine>> create(config::MemoryEngineConfig config);

  Task<AddResult> add(std::vector<ChatMessage> messages, OptText user_id, OptText agent_id,
                      OptText run_id, std::optional<Json> metadata, bool infer);
  Task<SearchResult> search(std::string query, OptText user_id, OptText agent_id,
                            OptText run_id, std::size_t limit, std::optional<Json> filters,
                            bool rerank);
  Task<MemoryItem> get(Uuid memory_id);
  Task<std::vector<MemoryItem>> get_all(OptText user_id, OptText agent_id, OptText run_id,
                                        std::optional<Json> filters);
  Task<void> update(Uuid memory_id, std::string new_text);
  Task<void> remove(Uuid memory_id);
  Task<void> delete_all(OptText user_id, OptText agent_id, OptText run_id);
  Task<std::vector<MemoryEvent>> history(Uuid memory_id);
  Task<void> reset();

  const config::MemoryEngineConfig& config() const { return config_; }

  // Fields, set once by create() and never changed.
  std::shared_ptr<llm::LlmClient> llm;
  std::shared_ptr<embedding::EmbeddingClient> embedder;
  std::shared_ptr<vector::VectorIndex> vector_index;
  std::shared_ptr<history::SqliteHistory> history_store;
  std::shared_ptr<reranker::RerankerClient> reranker;
  std::shared_ptr<graph::GraphStore> graph_store;
  std::shared_ptr<llm::LlmClient> graph_llm;

 private:
  config::MemoryEngineConfig config_;
};

}  // namespace kolv::store
