// Neo4jGraphStore against a real graph server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "kolv/runtime/runtime.hpp"
#include "kolv/telemetry/testing/capture.hpp"
#include "kolv/testing/neo4j_server.hpp"
#include "neo4j.hpp"

namespace kolv::graph {
namespace {

using testing::Neo4jServer;

MemoryFilter scope(std::optional<std::string> user, std::optional<std::string> agent = {},
                   std::optional<std::string> run = {}) {
  return {std::move(user), std::move(agent), std::move(run), std::nullopt};
}

Entity entity(std::string name, std::string type, std::optional<std::vector<float>> e = {}) {
  return {std::move(name), std::move(type), std::move(e), "ignored", 99};
}

Relation relation(std::string s, std::string r, std::string d) {
  return {{std::move(s), std::move(r), std::move(d)}, "ignored", 99, true};
}

std::vector<GraphRelation> triples(const std::vector<GraphSearchResult>& rs) {
  std::vector<GraphRelation> out;
  for (const auto& r : rs) out.push_back(r.triple);
  return out;
}

class Neo4jStore : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::shared_neo4j(&why_);
    if (!server_) {
      if (testing::in_ci()) FAIL() << why_;
      GTEST_SKIP() << why_;
    }
    bolt::Settings s{server_->uri(), Neo4jServer::user, Neo4jServer::password};
    reader_ = *bolt::Client::create(rt_->executor(), s);
    ASSERT_TRUE(raw("MATCH (n) DETACH DELETE n"));
    auto made = make();
    ASSERT_TRUE(made.has_value()) << made.error().display();
    store_ = *made;
  }

  template <class T>
  T block(asio::awaitable<T> task) {
    return runtime::block_on(*rt_, std::move(task));
  }

  Result<std::shared_ptr<Neo4jGraphStore>> make(std::string url = "",
                                                std::string password = Neo4jServer::password,
                                                std::optional<std::string> db = std::nullopt) {
    if (url.empty()) url = server_->uri();
    return block(Neo4jGraphStore::create(rt_->executor(), url, Neo4jServer::user, password, db));
  }

  // Reads the server's state with a client of its own.
  bolt::BoltResult<bolt::QueryResult> raw(std::string q, bolt::Dict p = {}) {
    return block(reader_->query(std::move(q), std::move(p)));
  }
  bolt::Value one(std::string q, bolt::Dict p = {}) {
    auto r = raw(std::move(q), std::move(p));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r || r->rows.size() != 1 || r->rows[0].empty()) return nullptr;
    return r->rows[0][0];
  }

  void add(std::vector<Relation> rels, std::vector<Entity> ents, const MemoryFilter& f) {
    auto ok = block(store_->add_relations(std::move(rels), std::move(ents), f));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  std::vector<GraphSearchResult> by_embedding(std::vector<float> e, const MemoryFilter& f,
                                              std::size_t limit = 50, float threshold = 0.5f) {
    auto r = block(store_->search_by_embedding(std::move(e), f, limit, threshold));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<GraphSearchResult>{};
  }
  std::vector<GraphSearchResult> by_text(std::string q, const MemoryFilter& f,
                                         std::size_t limit = 100) {
    auto r = block(store_->search(std::move(q), f, limit));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<GraphSearchResult>{};
  }

  std::shared_ptr<runtime::Runtime> rt_ = *runtime::Runtime::start(3);
  Neo4jServer* server_ = nullptr;
  std::string why_;
  std::shared_ptr<bolt::Client> reader_;
  std::shared_ptr<Neo4jGraphStore> store_;
};

TEST_F(Neo4jStore, ConstructionFailuresNameTheirStep) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed = "bolt://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  struct Case {
    std::string url, password;
    std::optional<std::string> db;
    std::string prefix;
  };
  const Case cases[] = {
      {closed, Neo4jServer::password, {}, "constraint creation error: cannot connect to "},
      {server_->uri(),
       "not-the-password",
       {},
       "constraint creation error: Neo.ClientError.Security.Unauthorized: "},
      {server_->uri(), Neo4jServer::password, "nosuchdb",
       "constraint creation error: Neo.ClientError.Database.DatabaseNotFound: "},
      {"http://127.0.0.1:1",
       Neo4jServer::password,
       {},
       "Neo4j connection error: unsupported URI scheme 'http'"},
      {"bolt://neo4j:s3cret@127.0.0.1:1",
       Neo4jServer::password,
       {},
       "Neo4j connection error: the URI must not carry a user name or password"},
      {"bolt+ssc://127.0.0.1:1",
       Neo4jServer::password,
       {},
       "Neo4j connection error: the URI scheme bolt+ssc would trust any certificate"},
      {"", Neo4jServer::password, {}, "Neo4j connection error: invalid URI"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto url = c.url.empty() ? std::string("no scheme") : c.url;
    auto made =
        block(Neo4jGraphStore::create(rt_->executor(), url, Neo4jServer::user, c.password, c.db));
    ASSERT_FALSE(made.has_value()) << url;
    EXPECT_EQ(made.error().kind(), ErrorKind::Graph);
    EXPECT_TRUE(made.error().detail().starts_with(c.prefix)) << made.error().detail();
    EXPECT_EQ(made.error().display().find("s3cret"), std::string::npos);
    EXPECT_EQ(made.error().display().find("not-the-password"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << url;
  }
  EXPECT_NE(make(closed).error().detail().find("Connection refused"), std::string::npos);
}

TEST_F(Neo4jStore, ConnectsOnceTheConstraintExistsAndLogsTheUrl) {
  telemetry::ScopedCapture capture;
  // A second store over the same database: the constraint is there already.
  auto again = make(server_->uri(), Neo4jServer::password, "neo4j");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto c =
      raw("SHOW CONSTRAINTS YIELD type, labelsOrTypes, properties WHERE labelsOrTypes = ['Entity'] "
          "RETURN type, properties");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->rows.size(), 1u);
  EXPECT_EQ(*c->field(c->rows[0], "type"), bolt::Value("UNIQUENESS"));
  EXPECT_EQ(*c->field(c->rows[0], "properties"), bolt::Value(bolt::List{"name"}));
  bool connected = false;
  for (const auto& e : capture->events()) {
    for (const auto& f : e.fields) {
      if (auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find(Neo4jServer::password), std::string::npos);
      }
    }
    if (e.message != "Neo4jGraphStore connected") continue;
    connected = true;
    EXPECT_EQ(e.target, "kolv_graph::neo4j");
    EXPECT_EQ(e.level, telemetry::Level::Info);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "url");
    EXPECT_EQ(std::get<std::string>(e.fields[0].value), server_->uri());
  }
  EXPECT_TRUE(connected);
}

TEST_F(Neo4jStore, EntitiesAreMergedByNameWithTheFirstAddsScope) {
  telemetry::ScopedCapture capture;
  auto ok = block(store_->add_entities(
      {entity("alice", "person", std::vector<float>{0.1f, 0.7f}), entity("rome", "city")},
      scope("u1", "a1", "r1")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ok = block(store_->add_entities({entity("alice", "robot", std::vector<float>{1.0f, 0.0f})},
                                  scope("u2")));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ok = block(store_->add_entities({entity("alice", "robot")}, scope("u3")));
  ASSERT_TRUE(ok.has_value());
  ok = block(store_->add_entities({}, scope("u3")));
  ASSERT_TRUE(ok.has_value());

  auto r = raw(
      "MATCH (e:Entity) RETURN e.name AS name, e.entity_type AS type, e.user_id AS u, "
      "e.agent_id AS a, e.run_id AS run, e.mentions AS m, e.created_at AS t, e.embedding AS emb "
      "ORDER BY name");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->rows.size(), 2u);
  const auto& alice = r->rows[0];
  EXPECT_EQ(*r->field(alice, "name"), bolt::Value("alice"));
  EXPECT_EQ(*r->field(alice, "type"), bolt::Value("person"));
  EXPECT_EQ(*r->field(alice, "u"), bolt::Value("u1"));
  EXPECT_EQ(*r->field(alice, "a"), bolt::Value("a1"));
  EXPECT_EQ(*r->field(alice, "run"), bolt::Value("r1"));
  EXPECT_EQ(*r->field(alice, "m"), bolt::Value(3));
  ASSERT_NE(r->field(alice, "t")->get<std::int64_t>(), nullptr);
  EXPECT_GT(*r->field(alice, "t")->get<std::int64_t>(), 1'600'000'000'000);
  // The second add replaced the embedding; the third, without one, kept it.
  EXPECT_EQ(*r->field(alice, "emb"), bolt::Value(bolt::List{1.0, 0.0}));
  const auto& rome = r->rows[1];
  EXPECT_EQ(*r->field(rome, "m"), bolt::Value(1));
  EXPECT_EQ(*r->field(rome, "emb"), bolt::Value(nullptr));
  EXPECT_EQ(*r->field(rome, "u"), bolt::Value("u1"));

  std::vector<std::uint64_t> counts;
  for (const auto& e : capture->events())
    if (e.message == "neo4j: entities added") {
      EXPECT_EQ(e.level, telemetry::Level::Debug);
      counts.push_back(std::get<std::uint64_t>(e.fields.at(0).value));
    }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 1, 1, 0}));
}

TEST_F(Neo4jStore, EmbeddingsAreStoredAsThirtyTwoBitFloats) {
  const float third = 1.0f / 3.0f;
  add({}, {entity("x", "t", std::vector<float>{third, 0.1f})}, scope("u"));
  auto emb = one("MATCH (e:Entity {name: 'x'}) RETURN e.embedding");
  const auto* l = emb.get<bolt::List>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ(*(*l)[0].get<double>(), static_cast<double>(third));
  EXPECT_EQ(*(*l)[1].get<double>(), static_cast<double>(0.1f));
}

TEST_F(Neo4jStore, RelationsAreMergedCountedAndNeverRevived) {
  telemetry::ScopedCapture capture;
  const auto ents = std::vector<Entity>{entity("alice", "person"), entity("bob", "person")};
  add({relation("alice", "knows", "bob"), relation("alice", "likes", "carol")}, ents,
      scope("u1", std::nullopt, "r1"));
  auto props =
      raw("MATCH (:Entity {name: 'alice'})-[r:RELATES]->(:Entity {name: 'bob'}) RETURN "
          "r.relationship AS rel, r.user_id AS u, r.agent_id AS a, r.run_id AS run, r.mentions AS "
          "m, r.valid AS v, r.created_at AS t");
  ASSERT_TRUE(props.has_value());
  ASSERT_EQ(props->rows.size(), 1u);
  const auto& row = props->rows[0];
  EXPECT_EQ(*props->field(row, "rel"), bolt::Value("knows"));
  EXPECT_EQ(*props->field(row, "u"), bolt::Value("u1"));
  EXPECT_EQ(*props->field(row, "a"), bolt::Value(""));
  EXPECT_EQ(*props->field(row, "run"), bolt::Value("r1"));
  EXPECT_EQ(*props->field(row, "m"), bolt::Value(1));
  EXPECT_EQ(*props->field(row, "v"), bolt::Value(true));
  EXPECT_NE(props->field(row, "t")->get<std::int64_t>(), nullptr);
  // No node "carol": that relation was not written, but it was counted.
  EXPECT_EQ(one("MATCH ()-[r:RELATES]->() RETURN count(r)"), bolt::Value(1));
  std::vector<std::uint64_t> counts;
  for (const auto& e : capture->events())
    if (e.message == "neo4j: relations added")
      counts.push_back(std::get<std::uint64_t>(e.fields.at(0).value));
  EXPECT_EQ(counts, std::vector<std::uint64_t>{2});

  auto gone = block(store_->invalidate_relations({{"alice", "knows", "bob"}}, scope("u1")));
  ASSERT_TRUE(gone.has_value());
  add({relation("alice", "knows", "bob")}, ents, scope("u2"));
  EXPECT_EQ(one("MATCH ()-[r:RELATES]->() RETURN r.mentions"), bolt::Value(2));
  EXPECT_EQ(one("MATCH ()-[r:RELATES]->() RETURN r.valid"), bolt::Value(false));
  EXPECT_EQ(one("MATCH ()-[r:RELATES]->() RETURN r.user_id"), bolt::Value("u1"));
  EXPECT_TRUE(by_text("knows", scope(std::nullopt)).empty());
}

TEST_F(Neo4jStore, InvalidationIsScopedByUserOnly) {
  const auto ents = std::vector<Entity>{entity("a", "t"), entity("b", "t"), entity("c", "t")};
  add({relation("a", "r", "b")}, ents, scope("u1", "x"));
  add({relation("b", "r", "c")}, ents, scope("u2", "y"));
  struct Step {
    GraphRelation triple;
    MemoryFilter filter;
    std::vector<GraphRelation> valid_after;
  };
  const Step steps[] = {
      {{"a", "r", "b"}, scope("u2"), {{"a", "r", "b"}, {"b", "r", "c"}}},
      {{"a", "r", "zzz"}, scope(std::nullopt), {{"a", "r", "b"}, {"b", "r", "c"}}},
      {{"a", "r", "b"}, scope("u1", "other-agent"), {{"b", "r", "c"}}},
      {{"b", "r", "c"}, scope(std::nullopt), {}},
  };
  telemetry::ScopedCapture capture;
  for (const auto& s : steps) {
    ASSERT_TRUE(block(store_->invalidate_relations({s.triple}, s.filter)).has_value());
    auto valid =
        raw("MATCH (s)-[r:RELATES]->(d) WHERE r.valid RETURN s.name AS s, r.relationship AS r, "
            "d.name AS d ORDER BY s");
    ASSERT_TRUE(valid.has_value());
    std::vector<GraphRelation> got;
    for (const auto& row : valid->rows)
      got.push_back(
          {*row[0].get<std::string>(), *row[1].get<std::string>(), *row[2].get<std::string>()});
    EXPECT_EQ(got, s.valid_after) << s.triple.destination;
  }
  ASSERT_TRUE(block(store_->invalidate_relations({}, scope("u1"))).has_value());
  std::vector<std::uint64_t> counts;
  for (const auto& e : capture->events())
    if (e.message == "neo4j: relations invalidated")
      counts.push_back(std::get<std::uint64_t>(e.fields.at(0).value));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1, 1, 1, 0}));
}

TEST_F(Neo4jStore, TextSearchMatchesAnyPartWithinTheScope) {
  const auto ents =
      std::vector<Entity>{entity("Alice", "p"), entity("Bob", "p"), entity("Paris", "c")};
  add({relation("Alice", "lives_in", "Paris")}, ents, scope("u1", "a1"));
  add({relation("Bob", "visits", "Paris")}, ents, scope("u2"));
  add({relation("Alice", "knows", "Bob")}, ents, scope(std::nullopt));
  ASSERT_TRUE(
      block(store_->invalidate_relations({{"Alice", "knows", "Bob"}}, scope(std::nullopt))));
  add({relation("Bob", "likes", "Alice")}, ents, scope(std::nullopt));
  struct Case {
    std::string query;
    MemoryFilter filter;
    std::vector<GraphRelation> want;  // sorted
  };
  const Case cases[] = {
      {"PARIS", scope(std::nullopt), {{"Alice", "lives_in", "Paris"}, {"Bob", "visits", "Paris"}}},
      {"paris", scope(""), {{"Alice", "lives_in", "Paris"}, {"Bob", "visits", "Paris"}}},
      {"LIVES", scope("u1"), {{"Alice", "lives_in", "Paris"}}},
      {"paris", scope("u1", "a2"), {}},
      {"paris", scope(std::nullopt, "a1"), {{"Alice", "lives_in", "Paris"}}},
      {"alice", scope("u2"), {}},
      {"alice", scope(std::nullopt), {{"Alice", "lives_in", "Paris"}, {"Bob", "likes", "Alice"}}},
      {"knows", scope(std::nullopt), {}},
  };
  for (const auto& c : cases) {
    auto got = triples(by_text(c.query, c.filter));
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) {
      return a.source + a.relationship < b.source + b.relationship;
    });
    EXPECT_EQ(got, c.want) << c.query;
    for (const auto& r : by_text(c.query, c.filter)) EXPECT_FALSE(r.score.has_value());
  }
  EXPECT_EQ(by_text("a", scope(std::nullopt), 1).size(), 1u);
}

TEST_F(Neo4jStore, EmbeddingSearchFiltersAndScoresByTheRawCosine) {
  // Around the query [1, 0]: identical, 45 degrees, orthogonal, opposite.
  add({relation("same", "r1", "hub"), relation("diag", "r2", "hub"), relation("ortho", "r3", "hub"),
       relation("opp", "r4", "hub"), relation("same", "r5", "diag")},
      {entity("same", "t", std::vector<float>{1, 0}), entity("diag", "t", std::vector<float>{1, 1}),
       entity("ortho", "t", std::vector<float>{0, 1}),
       entity("opp", "t", std::vector<float>{-1, 0}), entity("hub", "t")},
      scope("u1"));
  auto got = by_embedding({1, 0}, scope("u1"));
  // "ortho" has cosine 0 and "opp" -1: below the threshold 0.5 of the raw cosine, although
  // the server's rescaled similarity of "ortho" is exactly 0.5.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].score, 1.0f);
  EXPECT_EQ(got[1].score, 1.0f);
  EXPECT_NEAR(*got[2].score, 0.70710678f, 1e-6);
  EXPECT_NEAR(*got[3].score, 0.70710678f, 1e-6);
  std::vector<GraphRelation> best = triples({got[0], got[1]});
  std::sort(best.begin(), best.end(),
            [](auto& a, auto& b) { return a.relationship < b.relationship; });
  EXPECT_EQ(best, (std::vector<GraphRelation>{{"same", "r1", "hub"}, {"same", "r5", "diag"}}));
  // The relation between two selected nodes comes back once per end, scored by each.
  std::vector<GraphRelation> rest = triples({got[2], got[3]});
  std::sort(rest.begin(), rest.end(),
            [](auto& a, auto& b) { return a.relationship < b.relationship; });
  EXPECT_EQ(rest, (std::vector<GraphRelation>{{"diag", "r2", "hub"}, {"same", "r5", "diag"}}));

  EXPECT_EQ(by_embedding({1, 0}, scope("u1"), 2).size(), 2u);
  EXPECT_EQ(by_embedding({1, 0}, scope("u1"), 50, 0.9f).size(), 2u);
  EXPECT_EQ(by_embedding({1, 0}, scope("u1"), 50, -1.0f).size(), 6u)
      << "a threshold of -1 admits the opposite vector as well";
  EXPECT_TRUE(by_embedding({1, 0}, scope("u2")).empty());
  EXPECT_EQ(by_embedding({1, 0}, scope("")).size(), 4u);
}

TEST_F(Neo4jStore, SharedNodeKeepsTheFirstUsersScope) {
  add({relation("tea", "is", "drink")},
      {entity("tea", "food", std::vector<float>{1, 0}), entity("drink", "kind")}, scope("u1"));
  add({relation("tea", "is", "drink")},
      {entity("tea", "food", std::vector<float>{1, 0}), entity("drink", "kind")}, scope("u2"));
  EXPECT_EQ(one("MATCH (e:Entity {name: 'tea'}) RETURN e.mentions"), bolt::Value(2));
  EXPECT_EQ(one("MATCH (e:Entity {name: 'tea'}) RETURN e.user_id"), bolt::Value("u1"));
  EXPECT_TRUE(by_embedding({1, 0}, scope("u2")).empty());
  EXPECT_EQ(by_embedding({1, 0}, scope("u1")).size(), 1u);
}

TEST_F(Neo4jStore, AFailureWhileRowsStreamFailsTheSearchAndThePoolRecovers) {
  add({relation("a", "r", "b")}, {entity("a", "t", std::vector<float>{1, 0}), entity("b", "t")},
      scope("u"));
  auto bad = block(store_->search_by_embedding({1, 0, 0}, scope("u"), 10, 0.5f));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Graph);
  EXPECT_TRUE(bad.error().detail().starts_with("embedding search error: Neo.ClientError."))
      << bad.error().detail();
  EXPECT_EQ(by_embedding({1, 0}, scope("u")).size(), 1u);
}

TEST_F(Neo4jStore, DeleteAllRemovesOnlyTheUsersData) {
  const auto ents = std::vector<Entity>{entity("a", "t"), entity("b", "t")};
  add({relation("a", "r", "b")}, ents, scope("u1"));
  add({}, {entity("c", "t"), entity("d", "t")}, scope(std::nullopt));
  add({relation("c", "r", "d")}, {}, scope(std::nullopt));
  ASSERT_TRUE(block(store_->delete_all(scope(std::nullopt, "any"))).has_value());
  EXPECT_EQ(one("MATCH (e:Entity) RETURN count(e)"), bolt::Value(4));
  ASSERT_TRUE(block(store_->delete_all(scope("u1"))).has_value());
  EXPECT_EQ(one("MATCH (e:Entity) RETURN collect(e.name)"), bolt::Value(bolt::List{"c", "d"}));
  // The empty user id is the scope of data stored without a user.
  ASSERT_TRUE(block(store_->delete_all(scope(""))).has_value());
  EXPECT_EQ(one("MATCH (e:Entity) RETURN count(e)"), bolt::Value(0));
}

TEST_F(Neo4jStore, DeleteAllFailsWhenAnotherUsersRelationTouchesTheUsersNode) {
  add({relation("a", "own", "b")}, {entity("a", "t"), entity("b", "t")}, scope("u1"));
  add({relation("x", "points_at", "a")}, {entity("x", "t")}, scope("u2"));
  auto r = block(store_->delete_all(scope("u1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Graph);
  EXPECT_TRUE(r.error().detail().starts_with("delete entities error: ")) << r.error().detail();
  EXPECT_EQ(one("MATCH ()-[r:RELATES]->() RETURN collect(r.relationship)"),
            bolt::Value(bolt::List{"points_at"}));
  EXPECT_EQ(one("MATCH (e:Entity {user_id: 'u1'}) RETURN count(e)"), bolt::Value(2));
}

TEST_F(Neo4jStore, ResetWipesEveryonesGraphAndKeepsTheConstraint) {
  telemetry::ScopedCapture capture;
  add({relation("a", "r", "b")}, {entity("a", "t"), entity("b", "t")}, scope("u1"));
  add({relation("c", "r", "a")}, {entity("c", "t")}, scope(std::nullopt));
  ASSERT_TRUE(block(store_->reset()).has_value());
  EXPECT_EQ(one("MATCH (n) RETURN count(n)"), bolt::Value(0));
  EXPECT_EQ(one("SHOW CONSTRAINTS YIELD labelsOrTypes WHERE labelsOrTypes = ['Entity'] RETURN "
                "count(*)"),
            bolt::Value(1));
  int resets = 0;
  for (const auto& e : capture->events())
    if (e.message == "neo4j: graph reset" && e.level == telemetry::Level::Info) ++resets;
  EXPECT_EQ(resets, 1);
}

asio::awaitable<void> one_search(std::shared_ptr<Neo4jGraphStore> store, std::atomic<int>* ok,
                                 std::atomic<int>* done, std::promise<void>* all) {
  std::string q = "a";
  auto r = co_await store->search(std::move(q), MemoryFilter{}, 10);
  if (r && r->size() == 1) ++*ok;
  if (++*done == 64) all->set_value();
}

TEST_F(Neo4jStore, SixtyFourOperationsAtOnceHoldAtMostSixteenConnections) {
  add({relation("a", "r", "b")}, {entity("a", "t"), entity("b", "t")}, scope("u"));
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < 64; ++i)
    asio::co_spawn(rt_->make_strand(), one_search(store_, &ok, &done, &all), asio::detached);
  all.get_future().wait();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_LE(store_->client().peak_connections(), 16u);
}

TEST_F(Neo4jStore, RoutedAndSecureUris) {
  auto routed = make(server_->uri("neo4j"));
  ASSERT_TRUE(routed.has_value()) << routed.error().display();
  ASSERT_TRUE(block((*routed)->add_entities({entity("r", "t")}, scope("u"))).has_value());
  EXPECT_EQ(one("MATCH (e:Entity {name: 'r'}) RETURN e.entity_type"), bolt::Value("t"));

  std::string why;
  auto* tls = testing::shared_neo4j(&why, true);
  if (!tls) {
    if (testing::in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  setenv("SSL_CERT_FILE", tls->cert_file().c_str(), 1);
  auto secure = make(tls->uri("bolt+s"));
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(secure.has_value()) << secure.error().display();
  ASSERT_TRUE(block((*secure)->reset()).has_value());
}

// Last: it restarts the shared server, then stops it.
TEST_F(Neo4jStore, AfterAServerRestartTheFirstWriteIsStored) {
  add({relation("a", "r", "b")}, {entity("a", "t"), entity("b", "t")}, scope("u"));
  server_->restart();
  // The pooled connections died with the old server; each is found dead before it is lent,
  // so the first write after the restart reaches the new one.
  add({relation("b", "r", "c")}, {entity("c", "t")}, scope("u"));
  EXPECT_EQ(one("MATCH (:Entity {name: 'b'})-[r:RELATES]->(:Entity {name: 'c'}) RETURN count(r)"),
            bolt::Value(1));
  EXPECT_EQ(triples(by_text("a", scope("u"))), (std::vector<GraphRelation>{{"a", "r", "b"}}));
  server_->stop();
  auto down = block(store_->search("a", scope("u"), 10));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().detail().starts_with("search error: ")) << down.error().detail();
}

}  // namespace
}  // namespace kolv::graph
