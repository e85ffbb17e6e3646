/*
 * Builds an engine's services from its configuration and wires them into a MemoryEngine. It also
 * holds the shared embedding and graph helpers. create_services runs on the awaiting task's
 * executor and hands clients the inner executor when that executor is a strand. create(config) is
 * create_services followed by create(config, services), which constructs the engine. When a graph
 * store is present, the constructor builds the GraphMemory over it and the engine's own embedder.
 * embed_texts checks the embedder's reply count, which lets embed_text and add_raw index the
 * vectors directly.
 */
#include "kolv/store/engine.hpp"

#include <fmt/format.h>

#include "clock.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::store {

namespace {

// Clients keep their transfers off the constructing operation's strand.
asio::any_io_executor client_executor(asio::any_io_executor ex) {
  // Any executor that is not a runtime::Strand is passed through unchanged.
  if (auto* strand = ex.target<runtime::Strand>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace

Task<EngineServices> create_services(config::MemoryEngineConfig config) {
  const auto io = client_executor(co_await asio::this_coro::executor);

  EngineServices services;
  // Each step returns early with its error, so later services are never built after a failure.
  auto chat = llm::create_llm(config.llm, io);
  if (!chat) co_return fail(std::move(chat.error()));
  services.llm = std::move(*chat);
  auto embedder = embedding::create_embedding(config.embedding, io);
  if (!embedder) co_return fail(std::move(embedder.error()));
  services.embedder = std::move(*embedder);
  auto index = vector::create_vector_index(config.vector, io);
  if (!index) co_return fail(std::move(index.error()));
  services.vector_index = std::move(*index);
  auto history = co_await history::SqliteHistory::create(config.history.db_path);
  if (!history) co_return fail(std::move(history.error()));
  services.history_store = std::move(*history);
  if (config.reranker) {
    auto made = reranker::create_reranker(*config.reranker, io);
    if (!made) co_return fail(std::move(made.error()));
    services.reranker = std::move(*made);
  }
  if (config.graph) {
    auto store = co_await graph::create_graph_store(*config.graph, io);
    if (!store) co_return fail(std::move(store.error()));
    // A failing graph LLM releases the store just built, with everything before it.
    if (config.graph->llm) {
      auto made = llm::create_llm(*config.graph->llm, io);
      if (!made) co_return fail(std::move(made.error()));
      services.graph_llm = std::move(*made);
    } else {
      // Without its own graph LLM section, the graph memory shares the main chat client.
      services.graph_llm = services.llm;
    }
    services.graph_store = std::move(*store);
  }
  co_return services;
}

Task<std::shared_ptr<MemoryEngine>> MemoryEngine::create(config::MemoryEngineConfig config) {
  auto services = co_await create_services(config);
  if (!services) co_return fail(std::move(services.error()));
  co_return create(std::move(config), std::move(*services));
}

std::shared_ptr<MemoryEngine> MemoryEngine::create(config::MemoryEngineConfig config,
                                                   EngineServices services) {
  telemetry::event(0, telemetry::Level::Info, kEngineTarget, "MemoryEngine initialized",
                   telemetry::Fields{{"reranker", services.reranker != nullptr},
                                     {"graph", services.graph_store != nullptr}});
  // Uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<MemoryEngine>(new MemoryEngine(std::move(config), std::move(services)));
}

MemoryEngine::MemoryEngine(config::MemoryEngineConfig config, EngineServices services)
    : llm_(std::move(services.llm)),
      embedder_(std::move(services.embedder)),
      vector_index_(std::move(services.vector_index)),
      history_store_(std::move(services.history_store)),
      reranker_(std::move(services.reranker)),
      config_(std::move(config)) {
  if (services.graph_store) {
    std::optional<std::string> custom_prompt;
    // Reads the member config_, because the parameter has already been moved from by this point.
    if (config_.graph) custom_prompt = config_.graph->custom_prompt;
    graph_memory_ = std::make_shared<graph::GraphMemory>(
        std::move(services.graph_store), std::move(services.graph_llm), std::move(custom_prompt),
        embedder_, &chrono_now);
  }
}

Task<std::vector<std::vector<float>>> MemoryEngine::embed_texts(std::vector<std::string> texts) {
  auto vectors = co_await embedder_->embed(texts);
  if (!vectors) co_return fail(std::move(vectors.error()));
  // A short reply would silently drop memories or store them without a vector.
  if (vectors->size() < texts.size()) {
    co_return fail(KolvError::embedding(
        fmt::format("expected one vector per text, got {} for {}", vectors->size(), texts.size())));
  }
  co_return std::move(*vectors);
}

Task<std::vector<float>> MemoryEngine::embed_text(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  auto vectors = co_await embed_texts(std::move(texts));
  if (!vectors) co_return fail(std::move(vectors.error()));
  // front() always has an element here, because embed_texts returned at least one vector for the
  // one text.
  co_return std::move(vectors->front());
}

Task<std::vector<GraphRelation>> MemoryEngine::graph_branch(const std::string& text,
                                                            const MemoryFilter& filter,
                                                            telemetry::SpanId span) {
  // Without a graph store this branch succeeds with no relations, so join in add_with_inference
  // still sees success.
  if (!graph_memory_) co_return std::vector<GraphRelation>{};
  co_return co_await graph_memory_->add(text, filter, span);
}

Task<std::vector<graph::GraphSearchResult>> MemoryEngine::graph_search(const std::string& query,
                                                                       const MemoryFilter& filter,
                                                                       std::size_t limit,
                                                                       telemetry::SpanId span) {
  if (!graph_memory_) co_return std::vector<graph::GraphSearchResult>{};
  co_return co_await graph_memory_->search(query, filter, limit, span);
}

}  // namespace kolv::store
