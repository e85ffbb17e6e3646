// FlatGraph against a plain model that scans its two lists from the start for every lookup:
// random writes and reads, every result and the whole stored state compared exactly; batched
// embedding searches against one search per embedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kolv/graph/flat.hpp"
#include "kolv/vector/distance.hpp"
#include "kolv/vector/filter.hpp"
#include "run_here.hpp"
#include "triple.hpp"

namespace kolv::graph {
namespace {

using testing::run_here;
using Ids = std::optional<std::string>;

// An absent wanted id matches anything; a given one needs a stored id that is present and equal,
// so wanted "" against a stored absent id fails.
bool held(const Ids& stored, const Ids& wanted) {
  return !wanted || (stored && *stored == *wanted);
}

// A record is in scope when all three ids pass held; the filter's metadata is never consulted.
template <class Record>
bool in(const Record& r, const MemoryFilter& f) {
  return held(r.user_id, f.user_id) && held(r.agent_id, f.agent_id) && held(r.run_id, f.run_id);
}

// The store as a pair of lists, every lookup a scan from the start.
struct Model {
  // Both lists keep insertion order, which is the store order FlatGraph is compared against index
  // by index.
  std::vector<FlatGraph::StoredEntity> entities;
  std::vector<FlatGraph::StoredRelation> relations;

  // Each given entity merges into the first stored one with its name inside the filter: mentions
  // rise, the type is overwritten, the embedding only when one is given, and created_at is kept.
  // Otherwise it is appended with the filter's ids and one mention, so a name given twice in one
  // call merges with its own first copy.
  void add_entities(std::vector<Entity> given, const MemoryFilter& f) {
    for (auto& e : given) {
      auto it = std::find_if(entities.begin(), entities.end(),
                             [&](const auto& s) { return s.name == e.name && in(s, f); });
      if (it != entities.end()) {
        ++it->mentions;
        if (e.embedding) it->embedding = e.embedding;
        it->entity_type = e.entity_type;
        continue;
      }
      entities.push_back(
          {e.name, e.entity_type, e.embedding, e.created_at, f.user_id, f.agent_id, f.run_id, 1});
    }
  }

  // Entities are stored before relations; a relation merges only with a valid in-scope equal
  // triple, so an invalidated one is never revived and a fresh row is appended instead.
  void add_relations(std::vector<Relation> given, std::vector<Entity> es, const MemoryFilter& f) {
    add_entities(std::move(es), f);
    for (auto& r : given) {
      auto it = std::find_if(relations.begin(), relations.end(), [&](const auto& s) {
        return s.valid && s.triple == r.triple && in(s, f);
      });
      if (it != relations.end()) {
        ++it->mentions;
        continue;
      }
      relations.push_back({r.triple, r.created_at, f.user_id, f.agent_id, f.run_id, 1, true});
    }
  }

  // The lowered query must be a substring of the lowered source, destination or relationship;
  // valid in-scope relations are taken in store order, without score, and the limit is checked
  // first, so limit 0 gives nothing and an empty query matches every one.
  std::vector<GraphSearchResult> search(const std::string& query, const MemoryFilter& f,
                                        std::size_t limit) const {
    const std::string q = vector::lower_text(query);
    std::vector<GraphSearchResult> out;
    for (const auto& r : relations) {
      if (out.size() >= limit) break;
      if (!r.valid || !in(r, f)) continue;
      const GraphRelation& t = r.triple;
      if (vector::lower_text(t.source).find(q) != std::string::npos ||
          vector::lower_text(t.destination).find(q) != std::string::npos ||
          vector::lower_text(t.relationship).find(q) != std::string::npos) {
        out.push_back({t, std::nullopt});
      }
    }
    return out;
  }

  // Entities are visited in store order and each relation touching a passing entity is taken once,
  // scored by the first such entity even when a later one scores higher; a stable sort puts higher
  // scores first, ties keeping discovery order, then the list is cut to the limit.
  std::vector<GraphSearchResult> search_by_embedding(const std::vector<float>& query,
                                                     const MemoryFilter& f, std::size_t limit,
                                                     float threshold) const {
    std::vector<GraphSearchResult> out;
    TripleSet produced;
    for (const auto& e : entities) {
      if (!e.embedding || !in(e, f)) continue;
      const float s = vector::similarity(vector::DistanceMetric::Cosine, query, *e.embedding);
      // Written as a negated comparison so that a NaN similarity is rejected at any threshold, -1
      // included.
      if (!(s >= threshold)) continue;
      for (const auto& r : relations) {
        const GraphRelation& t = r.triple;
        if (!r.valid || !in(r, f) || (t.source != e.name && t.destination != e.name)) continue;
        // A triple already produced, from another row or scope, is skipped.
        if (!produced.insert(t).second) continue;
        out.push_back({t, s});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return *a.score > *b.score; });
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // Every in-scope relation equal to any given triple is marked invalid, never removed; triples
  // not stored change nothing.
  void invalidate(const std::vector<GraphRelation>& triples, const MemoryFilter& f) {
    for (auto& r : relations) {
      for (const auto& t : triples) {
        if (in(r, f) && r.triple == t) {
          r.valid = false;
        }
      }
    }
  }

  // Without a user id nothing is removed; with one, all records of that user go, whatever their
  // agent or run.
  void delete_all(const MemoryFilter& f) {
    if (!f.user_id) return;
    std::erase_if(relations, [&](const auto& r) { return r.user_id == f.user_id; });
    std::erase_if(entities, [&](const auto& e) { return e.user_id == f.user_id; });
  }
};

// Scores are optional floats compared with ==, so both must be absent or exactly equal.
void expect_same(const std::vector<GraphSearchResult>& got,
                 const std::vector<GraphSearchResult>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].triple, want[i].triple) << what << " #" << i;
    // Bit for bit: the same float, or both without a score.
    EXPECT_EQ(got[i].score, want[i].score) << what << " #" << i;
  }
}

// One batched search of `queries` against one search per query, each also against `want`
// when given.
void expect_batch_matches_single_searches(FlatGraph& g,
                                          const std::vector<std::vector<float>>& queries,
                                          const MemoryFilter& f, std::size_t limit, float threshold,
                                          SearchFailure failure, const Model* want,
                                          const std::string& what) {
  // The batch runs first and must give one hit list per query, each then checked against a single
  // search of that query.
  auto batch = run_here(g.search_by_embeddings(queries, f, limit, threshold, failure));
  ASSERT_TRUE(batch) << what;
  ASSERT_EQ(batch->size(), queries.size()) << what;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string which = what + " query " + std::to_string(i);
    auto single = run_here(g.search_by_embedding(queries[i], f, limit, threshold));
    ASSERT_TRUE(single) << which;
    expect_same((*batch)[i], *single, which);
    if (want) {
      expect_same((*batch)[i], want->search_by_embedding(queries[i], f, limit, threshold), which);
    }
  }
}

// Both lists are compared in store order field by field, embeddings exactly.
void expect_same_state(const FlatGraph& g, const Model& m, const std::string& what) {
  const auto es = g.entities();
  ASSERT_EQ(es.size(), m.entities.size()) << what;
  for (std::size_t i = 0; i < es.size(); ++i) {
    const auto& a = es[i];
    const auto& b = m.entities[i];
    EXPECT_TRUE(a.name == b.name && a.entity_type == b.entity_type && a.embedding == b.embedding &&
                a.created_at == b.created_at && a.user_id == b.user_id &&
                a.agent_id == b.agent_id && a.run_id == b.run_id && a.mentions == b.mentions)
        << what << " entity #" << i << " " << a.name << " / " << b.name;
  }
  const auto rs = g.relations();
  ASSERT_EQ(rs.size(), m.relations.size()) << what;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const auto& a = rs[i];
    const auto& b = m.relations[i];
    EXPECT_TRUE(a.triple == b.triple && a.created_at == b.created_at && a.user_id == b.user_id &&
                a.agent_id == b.agent_id && a.run_id == b.run_id && a.mentions == b.mentions &&
                a.valid == b.valid)
        << what << " relation #" << i;
  }
}

// Small alphabets, so that names, triples and scopes meet often, and vectors of small
// integers in a few lengths, so that equal similarities (ties) are common.
class Random {
 public:
  explicit Random(std::uint32_t seed) : rng_(seed) {}

  // Uniform in [0, n-1]; n must be at least 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string name() {
    // "A" and "a" are distinct names, so case matters when merging.
    static const char* const kNames[] = {"A", "B", "C", "a", "D", "user", "\u00c9mile"};
    return pick(kNames);
  }
  MemoryFilter filter() {
    // "u" is listed twice to be drawn more often; "" is a present but empty id, which held treats
    // as different from an absent one.
    static const Ids kUsers[] = {std::nullopt, "u", "u", "v", ""};
    static const Ids kAgents[] = {std::nullopt, std::nullopt, "x", "y"};
    static const Ids kRuns[] = {std::nullopt, std::nullopt, std::nullopt, "r"};
    return MemoryFilter{pick(kUsers), pick(kAgents), pick(kRuns), std::nullopt};
  }
  // One to three components drawn from -1, 0, 1 and 2, so zero vectors and length mismatches
  // occur.
  std::vector<float> vector() {
    std::vector<float> v(1 + below(3));
    for (auto& x : v) x = static_cast<float>(static_cast<int>(below(4)) - 1);
    return v;
  }
  Entity entity() {
    Entity e;
    e.name = name();
    // Two thirds of entities get an embedding and half a creation time.
    e.entity_type = below(2) ? "Person" : "Thing";
    if (below(3)) e.embedding = vector();
    if (below(2)) e.created_at = "t" + std::to_string(below(100));
    return e;
  }
  Relation relation() {
    static const char* const kKinds[] = {"knows", "LIKES", "lives_in"};
    Relation r;
    r.triple = {name(), pick(kKinds), name()};
    r.created_at = "t" + std::to_string(below(100));
    return r;
  }
  GraphRelation triple() { return relation().triple; }
  template <class T, class Make>
  std::vector<T> some(Make make, std::size_t most) {
    std::vector<T> out(below(most + 1));
    for (auto& x : out) x = make();
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(FlatGraphModel, RandomOperationsMatchTheScanningModel) {
  // -1.0 lets every non-NaN similarity pass; 0.70710677 is the float nearest 1/sqrt 2, where ties
  // with integer vectors land.
  static const float kThresholds[] = {0.5f, 0.0f, -1.0f, 0.9f, 0.70710677f};
  static const std::size_t kLimits[] = {0, 1, 3, 50};
  static const char* const kQueries[] = {"", "a", "B", "_in", "\u00e9", "user"};
  // 40 seeds of 300 steps each; the fixed seeds make any failure repeatable.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Random rnd(seed);
    FlatGraph g;
    Model m;
    for (int step = 0; step < 300; ++step) {
      const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const MemoryFilter f = rnd.filter();
      // Of 22 outcomes, adds take 8, embedding searches 5, invalidations 3, text searches 2,
      // batches 2, delete_all 1 and reset 1.
      switch (rnd.below(22)) {
        case 0:
        case 1:
        case 2: {
          auto es = rnd.some<Entity>([&] { return rnd.entity(); }, 4);
          // The model takes a copy first, so the same entities then move into the graph.
          m.add_entities(es, f);
          ASSERT_TRUE(run_here(g.add_entities(std::move(es), f))) << what;
          break;
        }
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: {
          auto rs = rnd.some<Relation>([&] { return rnd.relation(); }, 4);
          auto es = rnd.some<Entity>([&] { return rnd.entity(); }, 3);
          m.add_relations(rs, es, f);
          ASSERT_TRUE(run_here(g.add_relations(std::move(rs), std::move(es), f))) << what;
          break;
        }
        case 8:
        case 9:
        case 10:
        case 11:
        case 12: {
          const auto q = rnd.vector();
          const std::size_t limit = rnd.pick(kLimits);
          const float threshold = rnd.pick(kThresholds);
          auto got = run_here(g.search_by_embedding(q, f, limit, threshold));
          ASSERT_TRUE(got) << what;
          expect_same(*got, m.search_by_embedding(q, f, limit, threshold), what);
          break;
        }
        case 13:
        case 14: {
          const std::string q = rnd.pick(kQueries);
          const std::size_t limit = rnd.pick(kLimits);
          auto got = run_here(g.search(q, f, limit));
          ASSERT_TRUE(got) << what;
          expect_same(*got, m.search(q, f, limit), what);
          break;
        }
        case 15:
        case 16:
        case 17: {
          auto ts = rnd.some<GraphRelation>([&] { return rnd.triple(); }, 3);
          m.invalidate(ts, f);
          ASSERT_TRUE(run_here(g.invalidate_relations(std::move(ts), f))) << what;
          break;
        }
        case 18:
          m.delete_all(f);
          ASSERT_TRUE(run_here(g.delete_all(f))) << what;
          break;
        case 19:
          // Reset fires in only one of ten draws of this case, so state can grow between resets.
          if (rnd.below(10) == 0) {
            m = Model{};
            ASSERT_TRUE(run_here(g.reset())) << what;
          }
          break;
        case 20:
        case 21: {
          const auto qs = rnd.some<std::vector<float>>([&] { return rnd.vector(); }, 5);
          // Either failure mode must match single searches here, since each call below is asserted
          // to succeed.
          const auto failure =
              rnd.below(2) ? SearchFailure::CountsAsNoHits : SearchFailure::EndsTheBatch;
          expect_batch_matches_single_searches(g, qs, f, rnd.pick(kLimits), rnd.pick(kThresholds),
                                               failure, &m, what);
          break;
        }
      }
      // The whole state is compared after every step, so a divergence is reported at the step that
      // caused it.
      expect_same_state(g, m, what);
      // The first failure ends the test instead of letting later steps pile up follow-on failures.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Tables large enough that a batch is split over the scan pool, into runs of blocks and
// groups of queries, and into several passes when its hits could be many: every query's hits
// still equal its own search's, ties and scores included.
TEST(FlatGraphModel, LargeBatchesMatchOneSearchPerEmbedding) {
  struct Case {
    const char* name;
    std::size_t entities;
    std::vector<std::size_t> dims;  // of the stored vectors, drawn in turn
    std::size_t queries;
    std::size_t query_dim;
    float threshold;
  };
  // Cases sized so the batch is split over the scan pool; the second has enough hits to need two
  // passes.
  const Case cases[] = {
      {"64 dims, few hits", 3000, {64}, 100, 64, 0.5f},
      {"8 dims, many hits, two passes", 12000, {8}, 1000, 8, 0.6f},
      {"slabs of three lengths, shorter queries", 4000, {8, 3, 64, 8}, 300, 5, 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded from the case's sizes, so each case always builds the same data.
    std::mt19937 rng(static_cast<std::uint32_t>(c.entities + c.queries));
    // Small integers, so that equal similarities are common.
    auto vector_of = [&](std::size_t dim) {
      std::vector<float> v(dim);
      // Components from -2 to 2.
      for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
      return v;
    };
    FlatGraph g;
    const MemoryFilter scopes[] = {{"u", std::nullopt, std::nullopt, std::nullopt},
                                   {"u", "a", std::nullopt, std::nullopt},
                                   {"v", std::nullopt, std::nullopt, std::nullopt}};
    std::vector<std::string> names;
    // Entities go in blocks of 100, the scope cycling per block: blocks 0, 3, 6 go to u, blocks 1,
    // 4 to (u, a), blocks 2, 5 to v.
    for (std::size_t i = 0; i < c.entities; i += 100) {
      const MemoryFilter& f = scopes[(i / 100) % 3];
      std::vector<Entity> es;
      std::vector<Relation> rs;
      for (std::size_t j = i; j < std::min(c.entities, i + 100); ++j) {
        Entity e;
        // Names repeat across scopes, and now and then within one.
        e.name = "e" + std::to_string(j % (c.entities / 2 + 7));
        e.entity_type = "T";
        // Every eleventh entity has no embedding.
        if (j % 11 != 0) e.embedding = vector_of(c.dims[j % c.dims.size()]);
        Relation r;
        // The destination draws from all indexes while names stop below the modulus, so many
        // destinations name no stored entity.
        r.triple = {e.name, j % 2 ? "knows" : "likes", "e" + std::to_string(rng() % c.entities)};
        es.push_back(std::move(e));
        rs.push_back(std::move(r));
      }
      ASSERT_TRUE(run_here(g.add_relations(std::move(rs), std::move(es), f)));
    }
    // Query lengths may differ from the stored vectors, as in the third case where they are 5 long
    // against 8, 3 and 64.
    std::vector<std::vector<float>> queries;
    for (std::size_t q = 0; q < c.queries; ++q) queries.push_back(vector_of(c.query_dim));
    for (const auto& f : scopes) {
      // Traces as u, u/a or v; each of these scopes has a user id.
      SCOPED_TRACE(*f.user_id + (f.agent_id ? "/" + *f.agent_id : ""));
      // Limit 50 and no model: only batch against single search is compared here.
      expect_batch_matches_single_searches(g, queries, f, 50, c.threshold,
                                           SearchFailure::CountsAsNoHits, nullptr, c.name);
      // Stops at the first scope that fails.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kolv::graph
