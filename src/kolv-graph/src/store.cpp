/*
 * Provides the batch embedding search that every graph store inherits, which runs one search per
 * embedding in turn, and picks a store implementation from the configured provider name, reaching
 * the graph server only for "neo4j".
 */
#include "kolv/graph/store.hpp"

#include "kolv/graph/flat.hpp"
#include "neo4j.hpp"

namespace kolv::graph {

Task<std::vector<std::vector<GraphSearchResult>>> GraphStore::search_by_embeddings(
    std::vector<std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
    float threshold, SearchFailure on_failure) {
  std::vector<std::vector<GraphSearchResult>> out;
  out.reserve(embeddings.size());
  for (auto& embedding : embeddings) {
    // (g++ 12: see kolv/runtime/task.hpp)
    auto searching = search_by_embedding(std::move(embedding), filter, limit, threshold);
    // Embeddings are searched one after another, each awaited before the next starts.
    auto hits = co_await std::move(searching);
    if (hits) {
      out.push_back(std::move(*hits));
    } else if (on_failure == SearchFailure::EndsTheBatch) {
      // The first failure discards every result already gathered.
      co_return fail(std::move(hits.error()));
    } else {
      // A failed search otherwise leaves an empty list so results stay aligned with inputs: three
      // embeddings with the second failing give hits, an empty list, hits.
      out.emplace_back();
    }
  }
  co_return out;
}

Task<std::shared_ptr<GraphStore>> create_graph_store(const config::GraphConfig& config,
                                                     asio::any_io_executor executor) {
  if (config.provider == "flat") co_return std::make_shared<FlatGraph>();
  if (config.provider == "neo4j") {
    // All three credentials are required; the database name may be absent.
    if (!config.neo4j_url) co_return fail(KolvError::config("neo4j_url is required"));
    if (!config.neo4j_username) co_return fail(KolvError::config("neo4j_username is required"));
    if (!config.neo4j_password) co_return fail(KolvError::config("neo4j_password is required"));
    // The call is made outside the co_await (g++ 12: see kolv/runtime/task.hpp): the default
    // retry policy's clock is a shared process-wide object.
    auto connecting =
        Neo4jGraphStore::create(std::move(executor), *config.neo4j_url, *config.neo4j_username,
                                *config.neo4j_password, config.neo4j_database);
    auto store = co_await std::move(connecting);
    if (!store) co_return fail(std::move(store.error()));
    co_return std::move(*store);
  }
  if (config.provider == "kuzu") {
    co_return fail(KolvError::config(
        "the \"kuzu\" graph provider needs an optional build feature that this build does not "
        "include; use \"flat\" or \"neo4j\""));
  }
  // Provider names are compared exactly, so any other spelling ends here.
  co_return fail(KolvError::config("unknown graph provider: " + config.provider));
}

}  // namespace kolv::graph
