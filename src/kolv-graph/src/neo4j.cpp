/*
 * Implements the graph store over a Bolt client to a Neo4j server; each operation is one or more
 * parameterised Cypher statements. Writes go through write, which labels any failure, and
 * operations with several statements stop at the first failure, leaving earlier statements
 * applied. Entities are merged on name alone under a uniqueness constraint made in create, so
 * their type and scope ids come from the first creation. Relations are merged on their two end
 * nodes and relationship text. Absent scope ids are sent as empty strings, and similarities are
 * mapped between raw cosine and the server's scale.
 */
#include "neo4j.hpp"

#include "kolv/telemetry/trace.hpp"

namespace kolv::graph {

namespace {

constexpr const char* kTarget = "kolv_graph::neo4j";

// Created by create before the store is returned. Names are unique over all Entity nodes, so
// same-named entities under different users share one node.
constexpr const char* kConstraint =
    "CREATE CONSTRAINT IF NOT EXISTS FOR (e:Entity) REQUIRE e.name IS UNIQUE";
// Type, scope ids and the server's timestamp() are set only when the node is created; a later
// merge only adds a mention. The entity's own created_at is not sent.
constexpr const char* kMergeEntity =
    "MERGE (e:Entity {name: $name}) ON CREATE SET e.entity_type = $entity_type, e.user_id = "
    "$user_id, e.agent_id = $agent_id, e.run_id = $run_id, e.created_at = timestamp(), "
    "e.mentions = 1 ON MATCH SET  e.mentions = e.mentions + 1";
// Runs after the merge, only for entities that carry an embedding.
constexpr const char* kSetEmbedding =
    "MATCH (e:Entity {name: $name}) CALL db.create.setNodeVectorProperty(e, 'embedding', "
    "$embedding)";
// MATCH needs both end nodes to exist already; if either is missing, no row flows on and nothing
// is written, with no error. A merge that meets an invalidated relation only adds a mention, so
// valid stays false.
constexpr const char* kMergeRelation =
    "MATCH (s:Entity {name: $src}), (d:Entity {name: $dst}) MERGE (s)-[r:RELATES "
    "{relationship: $rel}]->(d) ON CREATE SET r.user_id = $user_id, r.agent_id = $agent_id, "
    "r.run_id = $run_id, r.created_at = timestamp(), r.mentions = 1, r.valid = true ON MATCH "
    "SET  r.mentions = r.mentions + 1";
// Filters on user and agent only, with '' meaning any; run_id is not consulted. LIMIT caps the
// whole result.
constexpr const char* kSearch =
    "MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.valid = true AND (toLower(s.name) "
    "CONTAINS toLower($query) OR toLower(d.name) CONTAINS toLower($query) OR "
    "toLower(r.relationship) CONTAINS toLower($query)) AND ($user_id = '' OR r.user_id = "
    "$user_id) AND ($agent_id = '' OR r.agent_id = $agent_id) RETURN s.name AS source, "
    "r.relationship AS relationship, d.name AS destination LIMIT $limit";
// The subquery's RETURNs leave `similarity` out: the server refuses a variable of the outer
// scope returned again from inside CALL ("already declared in outer scope"). It is still in
// scope after the subquery, and constant per node, so each row keeps its node's similarity
// and the UNION removes the same duplicates.
constexpr const char* kSearchByEmbedding =
    "MATCH (n:Entity) WHERE n.embedding IS NOT NULL AND ($user_id = '' OR n.user_id = "
    "$user_id) AND ($agent_id = '' OR n.agent_id = $agent_id) WITH n, "
    "vector.similarity.cosine(n.embedding, $embedding) AS similarity WHERE similarity >= "
    "$threshold CALL { WITH n, similarity MATCH (n)-[r:RELATES]->(m:Entity) WHERE r.valid = "
    "true RETURN n.name AS source, r.relationship AS relationship, m.name AS destination "
    "UNION WITH n, similarity MATCH (n)<-[r:RELATES]-(m:Entity) WHERE r.valid = true RETURN "
    "m.name AS source, r.relationship AS relationship, n.name AS destination } RETURN "
    "DISTINCT source, relationship, destination, similarity ORDER BY similarity DESC LIMIT "
    "$limit";
// Only user_id narrows which relations are invalidated; agent and run ids are not sent.
constexpr const char* kInvalidate =
    "MATCH (s:Entity {name: $src})-[r:RELATES {relationship: $rel}]->(d:Entity {name: $dst}) "
    "WHERE ($user_id = '' OR r.user_id = $user_id) SET r.valid = false";
// delete_all and reset remove relations before entities, because a plain DELETE refuses a node
// that still has relationships.
constexpr const char* kDeleteUserRelations =
    "MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.user_id = $user_id DELETE r";
constexpr const char* kDeleteUserEntities = "MATCH (e:Entity) WHERE e.user_id = $user_id DELETE e";
constexpr const char* kResetRelations = "MATCH ()-[r:RELATES]->() DELETE r";
constexpr const char* kResetEntities = "MATCH (e:Entity) DELETE e";

// An absent id becomes '', which the queries read as no restriction and which merges store on new
// records.
std::string id_or_empty(const std::optional<std::string>& id) {
  return id.value_or(std::string());
}

// The server's cosine is rescaled to (1 + cos) / 2. The pipeline's threshold and scores
// are raw cosines, as in the in-process store, so both are mapped across the boundary.
double server_threshold(float raw) {
  // Example: a raw 0.5 becomes 0.75 on the server's scale, and raw_score maps 0.75 back to 0.5.
  return (1.0 + static_cast<double>(raw)) / 2.0;
}
float raw_score(double server) {
  return static_cast<float>(2.0 * server - 1.0);
}

// Bolt integer parameters are signed 64-bit.
std::int64_t signed_limit(std::size_t limit) {
  return static_cast<std::int64_t>(limit);
}

// A missing column or a non-string value reads as an empty string.
std::string text_column(const bolt::QueryResult& r, const bolt::List& row, std::string_view name) {
  const auto* v = r.field(row, name);
  const auto* s = v ? v->get<std::string>() : nullptr;
  return s ? *s : std::string();
}

// The triple of a search row, read from its `source`, `relationship` and `destination` columns.
GraphRelation triple_columns(const bolt::QueryResult& r, const bolt::List& row) {
  return {text_column(r, row, "source"), text_column(r, row, "relationship"),
          text_column(r, row, "destination")};
}

}  // namespace

// Connects, then makes the uniqueness constraint before returning, so a failure of either step
// fails create and no store is made.
Task<std::shared_ptr<Neo4jGraphStore>> Neo4jGraphStore::create(
    boost::asio::any_io_executor executor, std::string url, std::string username,
    std::string password, std::optional<std::string> database, bolt::RetryPolicy retry) {
  bolt::Settings settings;
  // url is copied rather than moved, because the connection log below still reads it.
  settings.uri = url;
  settings.user = std::move(username);
  settings.password = std::move(password);
  if (database) settings.database = std::move(*database);
  auto client = bolt::Client::create(std::move(executor), std::move(settings), std::move(retry));
  if (!client)
    co_return fail(KolvError::graph("Neo4j connection error: " + client.error().display()));
  std::string constraint = kConstraint;
  bolt::Dict none;
  auto made = co_await (*client)->execute(std::move(constraint), std::move(none));
  if (!made)
    co_return fail(KolvError::graph("constraint creation error: " + made.error().display()));
  telemetry::event(0, telemetry::Level::Info, kTarget, "Neo4jGraphStore connected", [&] {
    return telemetry::Fields{{"url", url}};
  });
  co_return std::shared_ptr<Neo4jGraphStore>(new Neo4jGraphStore(std::move(*client)));
}

// Runs one statement and prefixes any failure with what, as in "add entity error: ...".
Task<void> Neo4jGraphStore::write(const char* what, const char* query, bolt::Dict parameters) {
  std::string statement = query;
  auto r = co_await graph_->execute(std::move(statement), std::move(parameters));
  if (!r) co_return fail(KolvError::graph(std::string(what) + " error: " + r.error().display()));
  co_return Result<void>{};
}

// For each entity, runs a merge and then, if it has an embedding, a vector write. The first
// failure returns at once and leaves earlier entities written; the logged count is of all entities
// passed in.
Task<void> Neo4jGraphStore::add_entities(std::vector<Entity> entities, const MemoryFilter& filter) {
  for (auto& e : entities) {
    bolt::Dict merge{{"name", e.name},
                     {"entity_type", e.entity_type},
                     {"user_id", id_or_empty(filter.user_id)},
                     {"agent_id", id_or_empty(filter.agent_id)},
                     {"run_id", id_or_empty(filter.run_id)}};
    if (auto ok = co_await write("add entity", kMergeEntity, std::move(merge)); !ok) co_return ok;
    if (!e.embedding) continue;
    bolt::List values;
    values.reserve(e.embedding->size());
    for (float f : *e.embedding) values.emplace_back(static_cast<double>(f));
    bolt::Dict set{{"name", e.name}, {"embedding", std::move(values)}};
    if (auto ok = co_await write("set embedding", kSetEmbedding, std::move(set)); !ok) co_return ok;
  }
  telemetry::count_event(0, kTarget, "neo4j: entities added", entities.size());
  co_return Result<void>{};
}

Task<void> Neo4jGraphStore::add_relations(std::vector<Relation> relations,
                                          std::vector<Entity> entities,
                                          const MemoryFilter& filter) {
  // Entities are written first, because the relation merge matches its end nodes by name.
  if (auto ok = co_await add_entities(std::move(entities), filter); !ok) co_return ok;
  for (const auto& relation : relations) {
    const GraphRelation& r = relation.triple;
    bolt::Dict p{{"src", r.source},
                 {"dst", r.destination},
                 {"rel", r.relationship},
                 {"user_id", id_or_empty(filter.user_id)},
                 {"agent_id", id_or_empty(filter.agent_id)},
                 {"run_id", id_or_empty(filter.run_id)}};
    if (auto ok = co_await write("add relation", kMergeRelation, std::move(p)); !ok) co_return ok;
  }
  telemetry::count_event(0, kTarget, "neo4j: relations added", relations.size());
  co_return Result<void>{};
}

Task<std::vector<GraphSearchResult>> Neo4jGraphStore::search(std::string query,
                                                             const MemoryFilter& filter,
                                                             std::size_t limit) {
  bolt::Dict p{{"query", std::move(query)},
               {"user_id", id_or_empty(filter.user_id)},
               {"agent_id", id_or_empty(filter.agent_id)},
               {"limit", signed_limit(limit)}};
  std::string statement = kSearch;
  auto r = co_await graph_->query(std::move(statement), std::move(p), bolt::AccessMode::Read);
  if (!r) co_return fail(KolvError::graph("search error: " + r.error().display()));
  std::vector<GraphSearchResult> out;
  out.reserve(r->rows.size());
  // Each row becomes a triple with no score.
  for (const auto& row : r->rows) out.push_back({triple_columns(*r, row), std::nullopt});
  telemetry::count_event(0, kTarget, "neo4j: search results", out.size());
  co_return out;
}

Task<std::vector<GraphSearchResult>> Neo4jGraphStore::search_by_embedding(
    std::vector<float> embedding, const MemoryFilter& filter, std::size_t limit, float threshold) {
  bolt::List values;
  values.reserve(embedding.size());
  for (float f : embedding) values.emplace_back(static_cast<double>(f));
  bolt::Dict p{{"embedding", std::move(values)},
               {"threshold", server_threshold(threshold)},
               {"user_id", id_or_empty(filter.user_id)},
               {"agent_id", id_or_empty(filter.agent_id)},
               {"limit", signed_limit(limit)}};
  std::string statement = kSearchByEmbedding;
  auto r = co_await graph_->query(std::move(statement), std::move(p), bolt::AccessMode::Read);
  if (!r) co_return fail(KolvError::graph("embedding search error: " + r.error().display()));
  std::vector<GraphSearchResult> out;
  out.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    const auto* s = r->field(row, "similarity");
    const auto* similarity = s ? s->get<double>() : nullptr;
    // A row with no numeric similarity scores 0.0; otherwise the server value is mapped back to a
    // raw cosine.
    out.push_back({triple_columns(*r, row), similarity ? raw_score(*similarity) : 0.0f});
  }
  telemetry::count_event(0, kTarget, "neo4j: embedding search results", out.size());
  co_return out;
}

Task<void> Neo4jGraphStore::invalidate_relations(std::vector<GraphRelation> triples,
                                                 const MemoryFilter& filter) {
  for (const auto& t : triples) {
    bolt::Dict p{{"src", t.source},
                 {"rel", t.relationship},
                 {"dst", t.destination},
                 {"user_id", id_or_empty(filter.user_id)}};
    if (auto ok = co_await write("invalidate relation", kInvalidate, std::move(p)); !ok)
      co_return ok;
  }
  // The count is of triples sent, not of relations changed.
  telemetry::count_event(0, kTarget, "neo4j: relations invalidated", triples.size());
  co_return Result<void>{};
}

Task<void> Neo4jGraphStore::delete_all(const MemoryFilter& filter) {
  // Without a user id nothing is deleted, and the call succeeds.
  if (!filter.user_id) co_return Result<void>{};
  bolt::Dict relations{{"user_id", *filter.user_id}};
  // If deleting the relations fails, the entities are left untouched.
  if (auto ok = co_await write("delete relations", kDeleteUserRelations, std::move(relations)); !ok)
    co_return ok;
  bolt::Dict entities{{"user_id", *filter.user_id}};
  co_return co_await write("delete entities", kDeleteUserEntities, std::move(entities));
}

Task<void> Neo4jGraphStore::reset() {
  bolt::Dict none;
  // none is copied into each write, so it serves both statements.
  if (auto ok = co_await write("reset relations", kResetRelations, none); !ok) co_return ok;
  if (auto ok = co_await write("reset entities", kResetEntities, none); !ok) co_return ok;
  telemetry::event(0, telemetry::Level::Info, kTarget, "neo4j: graph reset");
  co_return Result<void>{};
}

}  // namespace kolv::graph
