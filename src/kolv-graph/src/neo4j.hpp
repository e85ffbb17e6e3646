// Neo4jGraphStore: graph memory kept on a graph server, reached through the Bolt client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kolv/bolt/client.hpp"
#include "kolv/graph/store.hpp"

namespace kolv::graph {

class Neo4jGraphStore final : public GraphStore {
 public:
  // Makes the client (no connection yet), then creates the uniqueness constraint on the
  // entity name, the first statement the server sees. Without `database` the statements go
  // to the database "neo4j". `executor` runs the client's connections.
  static Task<std::shared_ptr<Neo4jGraphStore>> create(boost::asio::any_io_executor executor,
                                                       std::string url, std::string username,
                                                       std::string password,
                                                       std::optional<std::string> database,
                                                       bolt::RetryPolicy retry);
  // With the client's default retry policy (an overload, not a default argument; g++ 12: see
  // kolv/runtime/task.hpp).
  static Task<std::shared_ptr<Neo4jGraphStore>> create(boost::asio::any_io_executor executor,
                                                       std::string url, std::string username,
                                                       std::string password,
                                                       std::optional<std::string> database) {
    return create(std::move(executor), std::move(url), std::move(username), std::move(password),
                  std::move(database), bolt::RetryPolicy{});
  }

  Task<void> add_entities(std::vector<Entity> entities, const MemoryFilter& filter) override;
  Task<void> add_relations(std::vector<Relation> relations, std::vector<Entity> entities,
                           const MemoryFilter& filter) override;
  Task<std::vector<GraphSearchResult>> search(std::string query, const MemoryFilter& filter,
                                              std::size_t limit) override;
  Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           float threshold) override;
  Task<void> invalidate_relations(std::vector<GraphRelation> triples,
                                  const MemoryFilter& filter) override;
  Task<void> delete_all(const MemoryFilter& filter) override;
  Task<void> reset() override;

  // The client, shared by every operation; exposed for tests of its pool.
  const bolt::Client& client() const { return *graph_; }

 private:
  explicit Neo4jGraphStore(std::shared_ptr<bolt::Client> graph) : graph_(std::move(graph)) {}

  // Runs a statement without reading rows; a failure becomes "{what} error: {client text}".
  // The texts are plain pointers, so that no std::string is made inside the caller's co_await
  // (g++ 12: see kolv/runtime/task.hpp).
  Task<void> write(const char* what, const char* query, bolt::Dict parameters);

  std::shared_ptr<bolt::Client> graph_;
};

}  // namespace kolv::graph
