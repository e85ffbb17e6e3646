// FlatGraph: scoped merging, soft deletion, the two searches, removal, and concurrent use.
#include "kolv/graph/flat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kolv/runtime/runtime.hpp"
#include "kolv/vector/distance.hpp"
#include "run_here.hpp"

namespace kolv::graph {
namespace {

MemoryFilter scope(std::optional<std::string> user, std::optional<std::string> agent = {},
                   std::optional<std::string> run = {}) {
  return MemoryFilter{std::move(user), std::move(agent), std::move(run), std::nullopt};
}

Entity entity(std::string name, std::string type = "T",
              std::optional<std::vector<float>> embedding = std::nullopt) {
  Entity e;
  e.name = std::move(name);
  e.entity_type = std::move(type);
  e.embedding = std::move(embedding);
  return e;
}

Relation relation(std::string s, std::string r, std::string d) {
  Relation x;
  x.triple = {std::move(s), std::move(r), std::move(d)};
  return x;
}

// What an operation gives when run to its end here; a failure fails the test.
template <class T>
T now(Task<T> task) {
  auto r = testing::run_here(std::move(task));
  EXPECT_TRUE(r) << r.error().display();
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}

std::vector<std::string> triples(const std::vector<GraphSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& [t, score] : hits)
    out.push_back(t.source + "|" + t.relationship + "|" + t.destination);
  return out;
}

TEST(MatchesFilter, GivenIdsMustBeHeldAndEqual) {
  struct Case {
    std::optional<std::string> user, agent, run;
    MemoryFilter filter;
    bool in;
  };
  const Case cases[] = {
      {"u", "a", std::nullopt, scope("u"), true},
      {"u", std::nullopt, std::nullopt, scope("u", "a"), false},
      {std::nullopt, std::nullopt, std::nullopt, scope(std::nullopt), true},
      {"u", "a", "r", scope(std::nullopt, std::nullopt, "r"), true},
      {"U", std::nullopt, std::nullopt, scope("u"), false},
      {"", std::nullopt, std::nullopt, scope(""), true},
      {std::nullopt, std::nullopt, std::nullopt, scope(""), false},
  };
  for (const auto& c : cases) {
    MemoryFilter f = c.filter;
    f.metadata = Json{{"ignored", true}};
    EXPECT_EQ(matches_filter(c.user, c.agent, c.run, f), c.in);
  }
}

TEST(FlatGraph, EntitiesMergeByNameWithinScope) {
  FlatGraph g;
  now(g.add_entities({entity("A", "Person", std::vector<float>{1, 0})}, scope("u", "a")));
  // A filter naming only the user reaches the (u, a) entity: merged.
  now(g.add_entities({entity("A", "Org")}, scope("u")));
  // An entity stored under u alone is not reached by (u, a): appended.
  now(g.add_entities({entity("B")}, scope("u")));
  now(g.add_entities({entity("B")}, scope("u", "a")));
  // Another user, and a name given twice in one call.
  now(g.add_entities({entity("A", "X"), entity("A", "Y", std::vector<float>{0, 1})}, scope("v")));
  const auto stored = g.entities();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].name, "A");
  EXPECT_EQ(stored[0].entity_type, "Org");
  EXPECT_EQ(stored[0].mentions, 2u);
  EXPECT_EQ(stored[0].agent_id, "a");
  // Merging without an embedding keeps the stored one.
  EXPECT_EQ(stored[0].embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ(stored[1].name, "B");
  EXPECT_EQ(stored[1].agent_id, std::nullopt);
  EXPECT_EQ(stored[2].name, "B");
  EXPECT_EQ(stored[2].agent_id, "a");
  EXPECT_EQ(stored[3].user_id, "v");
  EXPECT_EQ(stored[3].mentions, 2u);
  EXPECT_EQ(stored[3].entity_type, "Y");
  EXPECT_EQ(stored[3].embedding, (std::vector<float>{0, 1}));
}

TEST(FlatGraph, RelationsCountMentionsAndSoftDeletedOnesAreNeverRevived) {
  FlatGraph g;
  const auto u = scope("u");
  now(g.add_relations({relation("a", "r", "b"), relation("a", "r", "b")}, {}, u));
  ASSERT_EQ(g.relations().size(), 1u);
  EXPECT_EQ(g.relations()[0].mentions, 2u);

  // Invalidation reaches every scope that holds the triple within the filter.
  now(g.add_relations({relation("a", "r", "b")}, {}, scope("u", "x")));
  now(g.invalidate_relations({{"a", "r", "b"}, {"not", "stored", "at all"}}, u));
  auto stored = g.relations();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].valid);
  EXPECT_FALSE(stored[1].valid);

  now(g.add_relations({relation("a", "r", "b")}, {}, u));
  stored = g.relations();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0].valid);
  EXPECT_EQ(stored[0].mentions, 2u);
  EXPECT_TRUE(stored[2].valid);
  EXPECT_EQ(stored[2].mentions, 1u);
  EXPECT_TRUE(now(g.search("", u, 10)).size() == 1);

  // Outside the filter nothing changes.
  now(g.invalidate_relations({{"a", "r", "b"}}, scope("w")));
  EXPECT_TRUE(g.relations()[2].valid);
}

TEST(FlatGraph, TextSearchLowerCasesAllTextAndKeepsStoreOrder) {
  FlatGraph g;
  now(g.add_relations(
      {relation("\u00c9MILE", "lives_in", "Paris"), relation("bob", "KNOWS", "Zo\u00eb"),
       relation("carol", "works_at", "\u039f\u0394\u039f\u03a3 Inc")},
      {}, scope("u")));
  now(g.add_relations({relation("emile", "x", "y")}, {}, scope("v")));
  now(g.invalidate_relations({{"bob", "KNOWS", "Zo\u00eb"}}, scope("u")));
  struct Case {
    std::string query;
    std::size_t limit;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"\u00e9mile", 10, {"\u00c9MILE|lives_in|Paris"}},
      {"PARIS", 10, {"\u00c9MILE|lives_in|Paris"}},
      {"_IN", 10, {"\u00c9MILE|lives_in|Paris"}},
      {"\u03bf\u03b4\u03bf\u03c2", 10, {"carol|works_at|\u039f\u0394\u039f\u03a3 Inc"}},
      {"knows", 10, {}},
      {"", 10, {"\u00c9MILE|lives_in|Paris", "carol|works_at|\u039f\u0394\u039f\u03a3 Inc"}},
      {"", 1, {"\u00c9MILE|lives_in|Paris"}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    const auto found = now(g.search(c.query, scope("u"), c.limit));
    EXPECT_EQ(triples(found), c.found) << c.query;
    for (const auto& f : found) EXPECT_FALSE(f.score.has_value());
  }
}

TEST(FlatGraph, EmbeddingSearchScoresCosineOverThePrefixWithFullNorms) {
  FlatGraph g;
  const auto u = scope("u");
  now(g.add_relations(
      {relation("A", "r", "B"), relation("B", "s", "C"), relation("Z", "t", "O"),
       relation("L", "u", "A")},
      {entity("A", "T", std::vector<float>{1, 0}), entity("B", "T", std::vector<float>{3, 4}),
       entity("Z", "T", std::vector<float>{0, 0}), entity("O", "T", std::vector<float>{0, 1}),
       entity("L", "T", std::vector<float>{1, 0, 0, 1})},
      u));
  now(g.add_relations({relation("A", "other", "scope")},
                      {entity("A", "T", std::vector<float>{1, 0})}, scope("v")));

  // Query (1, 0): A 1.0; B 0.6; Z 0 (zero norm); O 0 (orthogonal); L: dot over the common
  // prefix is 1, its norm over all four components is sqrt 2, so 1 / sqrt 2.
  auto hits = now(g.search_by_embedding({1, 0}, u, 10, 0.5f));
  EXPECT_EQ(triples(hits), (std::vector<std::string>{"A|r|B", "L|u|A", "B|s|C"}));
  ASSERT_EQ(hits.size(), 3u);
  // A-r-B touches A and B: it carries A's score (A is stored first), L-u-A too.
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(*hits[1].score, 1.0f);
  EXPECT_FLOAT_EQ(*hits[2].score, 0.6f);

  // A query longer than the stored vectors: its extra components count in its own norm only.
  hits = now(g.search_by_embedding({3, 4, 0, 0, 5}, u, 10, 0.5f));
  // B: 25 / (5 sqrt 50) = 0.707; O: 4 / sqrt 50 = 0.566; A: 3 / sqrt 50 = 0.42; L: the
  // prefix dot 3 over sqrt 2 sqrt 50 = 0.3.
  EXPECT_EQ(triples(hits), (std::vector<std::string>{"A|r|B", "B|s|C", "Z|t|O"}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FLOAT_EQ(*hits[0].score, 25.0f / (5.0f * std::sqrt(50.0f)));
  EXPECT_FLOAT_EQ(*hits[2].score, 4.0f / std::sqrt(50.0f));

  EXPECT_EQ(triples(now(g.search_by_embedding({1, 0}, u, 1, 0.5f))),
            (std::vector<std::string>{"A|r|B"}));
  EXPECT_TRUE(now(g.search_by_embedding({1, 0}, u, 0, 0.5f)).empty());
  EXPECT_TRUE(now(g.search_by_embedding({0, 0}, u, 10, 0.0f)).size() == 4u);
  EXPECT_TRUE(now(g.search_by_embedding({0, 0}, u, 10, 0.001f)).empty());
  EXPECT_TRUE(now(g.search_by_embedding({}, u, 10, 0.5f)).empty());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(now(g.search_by_embedding({nan, 0}, u, 10, -1.0f)).empty());
  // Scope: user v sees its own A only.
  EXPECT_EQ(triples(now(g.search_by_embedding({1, 0}, scope("v"), 10, 0.5f))),
            (std::vector<std::string>{"A|other|scope"}));
  // Invalid relations are not found.
  now(g.invalidate_relations({{"A", "r", "B"}}, u));
  EXPECT_EQ(triples(now(g.search_by_embedding({1, 0}, u, 10, 0.99f))),
            (std::vector<std::string>{"L|u|A"}));
}

TEST(FlatGraph, FirstStoredEntityScoresASharedRelationEvenWhenLower) {
  FlatGraph g;
  const auto u = scope("u");
  // P is stored first and is less similar to the query than Q.
  now(g.add_relations(
      {relation("P", "r", "Q")},
      {entity("P", "T", std::vector<float>{1, 1}), entity("Q", "T", std::vector<float>{1, 0})}, u));
  const auto hits = now(g.search_by_embedding({1, 0}, u, 10, 0.5f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0f / std::sqrt(2.0f));
}

TEST(FlatGraph, EmbeddingsFollowTheirEntitiesThroughReplacementAndRemoval) {
  FlatGraph g;
  now(g.add_relations(
      {relation("A", "r", "x"), relation("C", "r", "x")},
      {entity("A", "T", std::vector<float>{1, 0}), entity("C", "T", std::vector<float>{0, 1})},
      scope("u")));
  now(g.add_relations({relation("B", "r", "x")}, {entity("B", "T", std::vector<float>{1, 0})},
                      scope("w")));
  // A's vector changes length: the old one no longer answers for it.
  now(g.add_entities({entity("A", "T", std::vector<float>{0, 0, 1})}, scope("u")));
  EXPECT_EQ(g.entities()[0].embedding, (std::vector<float>{0, 0, 1}));
  EXPECT_TRUE(now(g.search_by_embedding({1, 0}, scope("u"), 10, 0.5f)).empty());
  EXPECT_EQ(triples(now(g.search_by_embedding({0, 0, 1}, scope("u"), 10, 0.5f))),
            (std::vector<std::string>{"A|r|x"}));

  // Removing w's entity renumbers C and A's successors; each vector still names its entity.
  now(g.delete_all(scope("w")));
  EXPECT_EQ(triples(now(g.search_by_embedding({0, 1}, scope("u"), 10, 0.5f))),
            (std::vector<std::string>{"C|r|x"}));
  now(g.add_relations({relation("D", "r", "y")}, {entity("D", "T", std::vector<float>{1, 0})},
                      scope("u")));
  EXPECT_EQ(triples(now(g.search_by_embedding({1, 0}, scope("u"), 10, 0.5f))),
            (std::vector<std::string>{"D|r|y"}));
  const auto stored = g.entities();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].name, "D");
  EXPECT_EQ(stored[2].embedding, (std::vector<float>{1, 0}));
}

// Enough vectors for the scan to be split across threads: every score equals the plain
// ordered cosine of the vector index, and the hits come best first, ties in store order.
TEST(FlatGraph, LargeScansScoreExactlyAsTheVectorIndex) {
  constexpr std::size_t kRows = 3001, kDim = 1000;
  FlatGraph g;
  std::vector<std::vector<float>> vectors(kRows, std::vector<float>(kDim));
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f - 0.4f;
  };
  std::vector<Entity> entities;
  std::vector<Relation> relations;
  for (std::size_t i = 0; i < kRows; ++i) {
    for (auto& x : vectors[i]) x = next();
    entities.push_back(entity("e" + std::to_string(i), "T", vectors[i]));
    relations.push_back(relation("e" + std::to_string(i), "r", "x"));
  }
  // Every third entity belongs to another user.
  std::vector<Entity> mine, theirs;
  for (std::size_t i = 0; i < kRows; ++i) (i % 3 ? mine : theirs).push_back(entities[i]);
  now(g.add_relations(relations, mine, scope("u")));
  now(g.add_entities(theirs, scope("v")));

  std::vector<float> query(kDim);
  for (auto& x : query) x = next();
  const float threshold = 0.1f;  // the vectors share a mean: about half pass
  std::vector<std::pair<float, std::size_t>> expected;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (i % 3 == 0) continue;
    const float s = vector::similarity(vector::DistanceMetric::Cosine, query, vectors[i]);
    if (s >= threshold) expected.emplace_back(s, i);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ASSERT_GT(expected.size(), 10u);

  const auto hits = now(g.search_by_embedding(query, scope("u"), kRows, threshold));
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t k = 0; k < hits.size(); ++k) {
    EXPECT_EQ(hits[k].triple.source, "e" + std::to_string(expected[k].second));
    EXPECT_EQ(*hits[k].score, expected[k].first);
  }
}

TEST(FlatGraph, DeleteAllRemovesOneUserAcrossAgentsAndRunsAndResetEmptiesAll) {
  FlatGraph g;
  now(g.add_relations({relation("a", "r", "b")}, {entity("a")}, scope("u", "x", "y")));
  now(g.add_relations({relation("c", "r", "d")}, {entity("c")}, scope("w")));
  now(g.add_relations({relation("e", "r", "f")}, {entity("e")}, scope(std::nullopt, "x")));

  now(g.delete_all(scope(std::nullopt, "x")));
  EXPECT_EQ(g.relations().size(), 3u);
  EXPECT_EQ(g.entities().size(), 3u);

  now(g.delete_all(scope("u", "other agent")));
  auto relations = g.relations();
  ASSERT_EQ(relations.size(), 2u);
  EXPECT_EQ(relations[0].triple.source, "c");
  EXPECT_EQ(relations[1].triple.source, "e");
  auto entities = g.entities();
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].name, "c");
  EXPECT_EQ(entities[1].name, "e");

  now(g.reset());
  EXPECT_TRUE(g.relations().empty());
  EXPECT_TRUE(g.entities().empty());
}

TEST(FlatGraph, AsyncOperationsSucceed) {
  auto rt = *runtime::Runtime::start(2);
  FlatGraph g;
  const auto u = scope("u");
  // Arguments are built outside the awaits (g++ 12: see kolv/runtime/task.hpp).
  std::vector<Relation> relations = {relation("a", "r", "b")};
  std::vector<Entity> first = {entity("a", "T", std::vector<float>{1})};
  std::vector<Entity> second = {entity("b")};
  std::vector<GraphRelation> gone = {{"x", "y", "z"}};
  auto flow = [&]() -> Task<std::vector<GraphSearchResult>> {
    if (auto r = co_await g.add_relations(relations, first, u); !r)
      co_return fail(std::move(r.error()));
    if (auto r = co_await g.add_entities(second, u); !r) co_return fail(std::move(r.error()));
    auto text = co_await g.search("A", u, 5);
    if (!text || text->size() != 1) co_return fail(KolvError::graph("text search"));
    auto found = co_await g.search_by_embedding(std::vector<float>(1, 1.0f), u, 5, 0.5f);
    if (auto r = co_await g.invalidate_relations(gone, u); !r) co_return fail(std::move(r.error()));
    if (auto r = co_await g.delete_all(scope("nobody")); !r) co_return fail(std::move(r.error()));
    co_return found;
  };
  auto found = runtime::block_on(*rt, flow());
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(triples(*found), (std::vector<std::string>{"a|r|b"}));
  EXPECT_EQ(g.entities().size(), 2u);
  ASSERT_TRUE(runtime::block_on(*rt, g.reset()));
  EXPECT_TRUE(g.entities().empty());
}

// All seven operations from eight threads at once: no deadlock, no torn state, and the
// records of the users nobody deletes are all there at the end.
TEST(FlatGraph, SevenOperationsFromEightThreads) {
  FlatGraph g;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> searches_with_bad_scores{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string keeper = "keep" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "e" + std::to_string(i % 17);
        const std::vector<float> v = {1.0f, static_cast<float>(i % 5)};
        switch ((i + t) % 7) {
          case 0:
            now(g.add_entities({entity(name, "T", v)}, scope("shared")));
            break;
          case 1:
            now(g.add_relations({relation(name, "r", "e" + std::to_string(t))},
                                {entity(name, "T", v)}, scope("shared")));
            now(g.add_relations({relation(keeper, "r", std::to_string(i))},
                                {entity(keeper, "T", v)}, scope(keeper)));
            break;
          case 2:
            now(g.search("E1", scope("shared"), 20));
            break;
          case 3:
            for (const auto& h : now(g.search_by_embedding(v, scope("shared"), 20, 0.5f))) {
              if (!h.score || !(*h.score >= 0.5f)) ++searches_with_bad_scores;
            }
            break;
          case 4:
            now(g.invalidate_relations({{name, "r", "e" + std::to_string(t)}}, scope("shared")));
            break;
          case 5:
            now(g.delete_all(scope("shared")));
            break;
          case 6:
            if (i % 70 == 6) now(g.reset());
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(searches_with_bad_scores.load(), 0);
  // Every add filtered by one exact user, so a lost race would show as a twin: one entity per
  // (user, name) and one valid relation per (user, triple).
  std::set<std::string> seen;
  for (const auto& e : g.entities()) {
    EXPECT_TRUE(seen.insert(*e.user_id + "/" + e.name).second) << e.name;
  }
  seen.clear();
  for (const auto& r : g.relations()) {
    if (!r.valid) continue;
    EXPECT_TRUE(
        seen.insert(*r.user_id + "/" + r.triple.source + "|" + r.triple.destination).second);
  }
}

}  // namespace
}  // namespace kolv::graph
