/*
 * Unit tests for FlatIndex, run through its asynchronous calls by run(). They pin ranking and
 * scores, replace and partial-update rules, removal, id-sorted listing and scope filters, then NaN
 * ordering, mixed lengths, reset and other metrics. Further tests cover a large scan against a
 * scalar ranking, concurrent readers and writers, and lock poisoning. The last tests check how
 * create_vector_index picks and logs a back end. FlatIndexTest gives each test a fresh index, and
 * its helpers assert that each call succeeded.
 */
#include "flat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "kolv/config/config.hpp"
#include "kolv/telemetry/testing/capture.hpp"
#include "poison_lock.hpp"
#include "vector_test_support.hpp"

namespace kolv::vector {
namespace {

using testing::id_n;
using testing::json;
using testing::memory_payload;
using testing::run;
using testing::scope;

// Keeps hit order, so a test can compare ranks with one vector equality.
std::vector<Uuid> ids_of(const std::vector<VectorSearchResult>& hits) {
  std::vector<Uuid> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

std::vector<Uuid> ids_of(const std::vector<ListedEntry>& entries) {
  std::vector<Uuid> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Turns a braced list into a std::vector<float>, so equality checks and index calls receive a real
// vector.
std::vector<float> vec(std::initializer_list<float> v) {
  return v;
}

class FlatIndexTest : public ::testing::Test {
 protected:
  void insert(unsigned n, std::vector<float> v, Json payload) {
    // A fatal assertion here returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(run(index.insert(id_n(n), v, std::move(payload))).has_value());
  }
  // A failed search is recorded as a non-fatal failure and yields an empty list, so callers can
  // still index or compare.
  std::vector<VectorSearchResult> search(std::vector<float> q, std::size_t limit,
                                         const MemoryFilter* filter = nullptr) {
    auto r = run(index.search(q, limit, filter));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<VectorSearchResult>{};
  }
  FlatIndex index;
};

TEST_F(FlatIndexTest, EmptyIndexAndZeroLimitsGiveEmptyLists) {
  EXPECT_TRUE(search({1, 0}, 5).empty());
  EXPECT_TRUE(run(index.list(nullptr, std::nullopt))->empty());
  insert(1, {1, 0}, memory_payload("a", "u1"));
  EXPECT_TRUE(search({1, 0}, 0).empty());
  EXPECT_TRUE(run(index.list(nullptr, 0))->empty());
  // get of an unknown id succeeds with an empty optional rather than an error.
  EXPECT_FALSE(run(index.get(id_n(2)))->has_value());
}

TEST_F(FlatIndexTest, SearchRanksByCosineAndCopiesPayloads) {
  insert(1, {1, 0}, memory_payload("east", "u1"));
  insert(2, {0, 1}, memory_payload("north", "u1"));
  insert(3, {1, 1}, memory_payload("north-east", "u1"));
  insert(4, {-1, 0}, memory_payload("west", "u1"));
  // With q = (1, 0.2) and |q| = sqrt(1.04): (1,0) scores 1/sqrt(1.04) ≈ 0.981, (1,1) scores
  // 1.2/(sqrt(1.04)·sqrt(2)) ≈ 0.832, (0,1) scores ≈ 0.196 and (-1,0) ≈ -0.981. That gives the
  // order 1, 3, 2, 4.
  const auto hits = search({1, 0.2f}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(ids_of(hits), (std::vector<Uuid>{id_n(1), id_n(3), id_n(2)}));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f / std::sqrt(1.04f));
  EXPECT_EQ(hits[1].metadata["text"], "north-east");
  // A limit beyond the number of entries returns them all, best first.
  EXPECT_EQ(ids_of(search({1, 0.2f}, 100)),
            (std::vector<Uuid>{id_n(1), id_n(3), id_n(2), id_n(4)}));
  // The largest size_t limit must not overflow inside the index.
  EXPECT_EQ(search({1, 0.2f}, std::numeric_limits<std::size_t>::max()).size(), 4u);
}

TEST_F(FlatIndexTest, InsertUnderAnExistingIdReplacesVectorAndPayload) {
  insert(1, {1, 0}, memory_payload("first", "u1"));
  // Same id with a new length and a new user: the second insert replaces the first rather than
  // adding a second entry.
  insert(1, {0, 1, 0}, memory_payload("second", "u2"));
  const auto all = run(index.list(nullptr, std::nullopt));
  ASSERT_EQ(all->size(), 1u);
  const auto entry = *run(index.get(id_n(1)));
  EXPECT_EQ(entry->vector, vec({0, 1, 0}));
  EXPECT_EQ(entry->payload["text"], "second");
  // The old scope is gone with the old payload.
  const MemoryFilter u1 = scope("u1"), u2 = scope("u2");
  EXPECT_TRUE(search({0, 1, 0}, 5, &u1).empty());
  EXPECT_EQ(search({0, 1, 0}, 5, &u2).size(), 1u);
}

TEST_F(FlatIndexTest, UpdateReplacesOnlyTheGivenParts) {
  insert(1, {1, 0}, json(R"({"text":"a","user_id":"u1","extra":1})"));
  // The update succeeds for a known id. The payload it gives drops "user_id" and "extra" entirely.
  ASSERT_TRUE(run(index.update(id_n(1), std::nullopt, json(R"({"text":"b"})"))));
  auto entry = *run(index.get(id_n(1)));
  EXPECT_EQ(entry->vector, vec({1, 0}));
  EXPECT_EQ(entry->payload, json(R"({"text":"b"})")) << "payloads are replaced, not merged";

  const std::vector<float> v = {0, 2};
  ASSERT_TRUE(run(index.update(id_n(1), std::span<const float>(v), std::nullopt)));
  entry = *run(index.get(id_n(1)));
  EXPECT_EQ(entry->vector, v);
  EXPECT_EQ(entry->payload, json(R"({"text":"b"})"));
  // (0,2) against (0,1) gives 2/(2·1) = 1. A stale norm from (1,0) would give a different score.
  EXPECT_FLOAT_EQ(search({0, 1}, 1)[0].score, 1.0f) << "the norm follows the new vector";

  // Passing neither part still succeeds and leaves the entry as it was.
  ASSERT_TRUE(run(index.update(id_n(1), std::nullopt, std::nullopt)));
  EXPECT_EQ(run(index.get(id_n(1)))->value().vector, v);

  // A vector of another length moves the entry; payload and scope go with it.
  const std::vector<float> longer = {0, 2, 0, 0};
  ASSERT_TRUE(
      run(index.update(id_n(1), std::span<const float>(longer), memory_payload("c", "u9"))));
  entry = *run(index.get(id_n(1)));
  EXPECT_EQ(entry->vector, longer);
  EXPECT_EQ(entry->payload["text"], "c");
  const MemoryFilter u9 = scope("u9");
  // A query of length 2 still reaches the length-4 entry: (0,1) against (0,2,0,0) scores 2/(1·2) =
  // 1, and the new scope u9 applies.
  EXPECT_EQ(ids_of(search({0, 1}, 5, &u9)), std::vector<Uuid>{id_n(1)});
}

TEST_F(FlatIndexTest, UpdateOfAnUnknownIdFailsAndDeleteOfOneSucceeds) {
  insert(1, {1, 0}, memory_payload("a", "u1"));
  // An update of an unknown id fails with NotFound and names the id. A remove of an unknown id
  // succeeds and leaves the other entry in place.
  auto r = run(index.update(id_n(2), std::nullopt, json("{}")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().display(), "Not found: vector entry " + id_n(2).to_string());
  EXPECT_TRUE(run(index.remove(id_n(2))));
  EXPECT_EQ(run(index.list(nullptr, std::nullopt))->size(), 1u);
}

TEST_F(FlatIndexTest, DeleteKeepsEveryOtherEntryIntact) {
  // Enough entries for several storage chunks; deleting moves rows around inside.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  std::map<unsigned, std::vector<float>> expected;
  for (unsigned n = 0; n < 700; ++n) {
    std::vector<float> v(5);
    for (float& x : v) x = d(rng);
    expected[n] = v;
    insert(n, v, memory_payload("m" + std::to_string(n), n % 2 ? "odd" : "even"));
  }
  // Removes ids 0, 3, …, 699, which is 234 of the 700, leaving 466 entries spread over the chunks.
  for (unsigned n = 0; n < 700; n += 3) {
    ASSERT_TRUE(run(index.remove(id_n(n))));
    expected.erase(n);
  }
  const auto all = *run(index.list(nullptr, std::nullopt));
  ASSERT_EQ(all.size(), expected.size());
  for (const auto& [n, v] : expected) {
    const auto entry = *run(index.get(id_n(n)));
    ASSERT_TRUE(entry) << n;
    EXPECT_EQ(entry->vector, v) << n;
    EXPECT_EQ(entry->payload["text"], "m" + std::to_string(n));
    // Each vector still scores 1.0 against itself, so norms moved with their rows.
    const MemoryFilter own = scope(n % 2 ? "odd" : "even");
    // Limit 1 within the entry's own parity scope must return this id, because its own vector
    // scores 1.0.
    EXPECT_EQ(search(v, 1, &own)[0].id, id_n(n));
  }
}

TEST_F(FlatIndexTest, ListSortsByIdBytesBeforeApplyingTheLimit) {
  for (unsigned n : {5u, 300u, 2u, 9u, 256u, 1u})
    insert(n, {1}, memory_payload("t", n == 9 || n == 1 ? "other" : "u1"));
  EXPECT_EQ(ids_of(*run(index.list(nullptr, std::nullopt))),
            (std::vector<Uuid>{id_n(1), id_n(2), id_n(5), id_n(9), id_n(256), id_n(300)}));
  const MemoryFilter u1 = scope("u1");
  // The u1 entries are 2, 5, 256 and 300 in id order. The limit of 3 keeps the first three after
  // filtering and sorting, not the first three inserted.
  EXPECT_EQ(ids_of(*run(index.list(&u1, 3))), (std::vector<Uuid>{id_n(2), id_n(5), id_n(256)}));
  const auto listed = *run(index.list(&u1, std::nullopt));
  EXPECT_EQ(listed[0].payload["user_id"], "u1");
}

// Only id 1 matches u1. "U1" differs in case, null and missing fields match nothing, and so do a
// numeric 1 and an array payload. An empty MemoryFilter accepts all six entries, including the
// array.
TEST_F(FlatIndexTest, ScopeFilterComparesStringValuesExactly) {
  insert(1, {1}, memory_payload("a", "u1"));
  insert(2, {1}, memory_payload("b", "U1"));
  insert(3, {1}, memory_payload("c", std::nullopt));
  insert(4, {1}, json(R"({"text":"d","user_id":1})"));
  insert(5, {1}, json(R"({"text":"e"})"));
  insert(6, {1}, json(R"(["not","an","object"])"));
  const MemoryFilter u1 = scope("u1");
  EXPECT_EQ(ids_of(search({1}, 10, &u1)), std::vector<Uuid>{id_n(1)});
  EXPECT_EQ(ids_of(*run(index.list(&u1, std::nullopt))), std::vector<Uuid>{id_n(1)});
  const MemoryFilter none = scope("u3");
  EXPECT_TRUE(search({1}, 10, &none).empty());
  const MemoryFilter empty;
  EXPECT_EQ(search({1}, 10, &empty).size(), 6u);
}

// Quote and backslash characters in a user id are compared as plain text, so each filter returns
// only the entry stored under that exact id.
TEST_F(FlatIndexTest, HostileIdsNeverReachAnotherScope) {
  const std::vector<std::string> users = {"alice", "x' OR user_id != '", "q\\", "q\\' OR 'a' = 'a",
                                          "\" OR \"\" = \""};
  for (unsigned i = 0; i < users.size(); ++i)
    insert(i, {1, float(i)}, memory_payload("m", users[i]));
  for (unsigned i = 0; i < users.size(); ++i) {
    const MemoryFilter f = scope(users[i]);
    EXPECT_EQ(ids_of(search({1, 0}, 10, &f)), std::vector<Uuid>{id_n(i)}) << users[i];
  }
}

TEST_F(FlatIndexTest, NanScoresSortAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  insert(1, {nan, 1}, memory_payload("nan", "u1"));
  insert(2, {1, 0}, memory_payload("best", "u1"));
  insert(3, {nan, nan}, memory_payload("nan2", "u1"));
  insert(4, {0, 1}, memory_payload("worst", "u1"));
  insert(5, {1, 1}, memory_payload("middle", "u1"));
  // For q = (1, 0.1): (1,0) scores ≈ 0.995, (1,1) ≈ 0.774 and (0,1) ≈ 0.0995. Both NaN entries
  // follow all three, and limit 2 cuts them off.
  const auto hits = search({1, 0.1f}, 10);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].id, id_n(2));
  EXPECT_EQ(hits[1].id, id_n(5));
  EXPECT_EQ(hits[2].id, id_n(4));
  EXPECT_TRUE(std::isnan(hits[3].score));
  EXPECT_TRUE(std::isnan(hits[4].score));
  EXPECT_EQ(ids_of(search({1, 0.1f}, 2)), (std::vector<Uuid>{id_n(2), id_n(5)}));
}

TEST_F(FlatIndexTest, VectorsOfDifferentLengthsShareOneIndex) {
  insert(1, {1, 0}, memory_payload("short", "u1"));
  insert(2, {1, 0, 5}, memory_payload("long", "u1"));
  insert(3, {}, memory_payload("empty", "u1"));
  // Vectors of lengths 0, 2 and 3 share one index. (1,0) against (1,0,5) has dot 1 and norms 1 and
  // sqrt(26), hence 1/sqrt(26). The empty entry scores exactly 0, and get returns its empty
  // vector.
  const auto hits = search({1, 0}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, id_n(1));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].id, id_n(2));
  EXPECT_FLOAT_EQ(hits[1].score, 1.0f / std::sqrt(26.0f));
  EXPECT_EQ(hits[2].id, id_n(3));
  EXPECT_EQ(hits[2].score, 0.0f);
  EXPECT_TRUE(run(index.get(id_n(3)))->value().vector.empty());
}

TEST_F(FlatIndexTest, ResetRemovesEverything) {
  for (unsigned n = 0; n < 20; ++n) insert(n, {1, float(n)}, memory_payload("t", "u1"));
  // After reset, neither unfiltered nor scoped reads see old entries, and a new insert works as
  // usual.
  ASSERT_TRUE(run(index.reset()));
  EXPECT_TRUE(run(index.list(nullptr, std::nullopt))->empty());
  EXPECT_TRUE(search({1, 0}, 5).empty());
  const MemoryFilter u1 = scope("u1");
  EXPECT_TRUE(search({1, 0}, 5, &u1).empty());
  insert(1, {1}, memory_payload("again", "u1"));
  EXPECT_EQ(search({1}, 5, &u1).size(), 1u);
}

TEST_F(FlatIndexTest, OtherMetricsRankByTheirOwnSimilarity) {
  // Dot product ranks (10,0) first with its raw dot of 10. Euclidean ranks the identical (1,0)
  // first. Its scores 1.0 and 0.1 fit 1/(1+d) for distances 0 and 9.
  FlatIndex dot(DistanceMetric::DotProduct), euclid(DistanceMetric::Euclidean);
  for (FlatIndex* i : {&dot, &euclid}) {
    ASSERT_TRUE(run(i->insert(id_n(1), vec({10, 0}), json("{}"))));
    ASSERT_TRUE(run(i->insert(id_n(2), vec({1, 0}), json("{}"))));
  }
  const auto by_dot = *run(dot.search(vec({1, 0}), 2, nullptr));
  EXPECT_EQ(by_dot[0].id, id_n(1));
  EXPECT_FLOAT_EQ(by_dot[0].score, 10.0f);
  const auto by_distance = *run(euclid.search(vec({1, 0}), 2, nullptr));
  EXPECT_EQ(by_distance[0].id, id_n(2));
  EXPECT_FLOAT_EQ(by_distance[0].score, 1.0f);
  EXPECT_FLOAT_EQ(by_distance[1].score, 0.1f);
}

// Large enough to take the multi-threaded scan; its answer must equal a plain scalar ranking.
TEST_F(FlatIndexTest, LargeScanAgreesWithScalarRanking) {
  // 3000 rows of 768 floats; the "tenth" scope keeps 300 of them, still more than the limit of 25.
  constexpr unsigned kRows = 3000, kDim = 768;
  std::mt19937 rng(11);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> rows(kRows, std::vector<float>(kDim));
  for (unsigned n = 0; n < kRows; ++n) {
    for (float& x : rows[n]) x = d(rng);
    insert(n, rows[n], memory_payload("m", n % 10 == 0 ? "tenth" : "rest"));
  }
  std::vector<float> q(kDim);
  for (float& x : q) x = d(rng);
  for (bool filtered : {false, true}) {
    std::vector<std::pair<float, unsigned>> expected;
    for (unsigned n = 0; n < kRows; ++n)
      if (!filtered || n % 10 == 0)
        expected.emplace_back(similarity(DistanceMetric::Cosine, q, rows[n]), n);
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
    const MemoryFilter tenth = scope("tenth");
    const auto hits = search(q, 25, filtered ? &tenth : nullptr);
    ASSERT_EQ(hits.size(), 25u);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, id_n(expected[i].second)) << i;
      // Scores must be bit-for-bit equal to the scalar similarity, so the multithreaded path may
      // not change rounding.
      EXPECT_EQ(hits[i].score, expected[i].first) << i;
    }
  }
}

// Writers rewrite whole entries while readers check that every entry they see is one
// consistent write: the vector's values and the payload's "v" always agree.
TEST_F(FlatIndexTest, ConcurrentWritersAndReadersSeeWholeEntries) {
  // Each writer makes 300 rounds over 64 ids. Every third round inserts and the rest update. Every
  // fifth round writes 8 floats instead of 16, so entries keep moving between lengths.
  constexpr unsigned kIds = 64, kWriters = 4, kReaders = 4, kRounds = 300;
  for (unsigned n = 0; n < kIds; ++n)
    insert(n, std::vector<float>(16, 1.0f), json(R"({"v":1,"user_id":"u"})"));
  std::atomic<unsigned> torn{0}, failures{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (unsigned r = 0; r < kRounds; ++r) {
        const unsigned n = (r * 7 + w) % kIds;
        // The value 2 + w·300 + r is unique per writer and round, never the initial 1, and at most
        // 1201, so float holds it exactly.
        const float v = static_cast<float>(2 + w * kRounds + r);
        const std::vector<float> values(r % 5 == 0 ? 8 : 16, v);
        Json payload = {{"v", v}, {"user_id", "u"}};
        bool ok =
            r % 3 == 0
                ? run(index.insert(id_n(n), values, std::move(payload))).has_value()
                : run(index.update(id_n(n), std::span<const float>(values), std::move(payload)))
                      .has_value();
        // Ids 64 and up never exist, so these removes must succeed without changing the entry
        // count.
        if (r % 11 == 0) ok = ok && run(index.remove(id_n(kIds + w))).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (unsigned k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      const MemoryFilter u = scope("u");
      for (unsigned r = 0; r < kRounds; ++r) {
        auto hits = run(index.search(std::vector<float>(16, 1.0f), 10, &u));
        auto entry = run(index.get(id_n((r + k) % kIds)));
        auto listed = run(index.list(&u, std::nullopt));
        // A reader fails if any call errors, the entry is missing, or the scoped listing does not
        // show all 64 ids. Moves between lengths must therefore never hide an entry.
        if (!hits || !entry || !listed || !entry->has_value() || listed->size() != kIds) {
          ++failures;
          continue;
        }
        // The payload's "v" comes from the same get as the vector, so any mismatching element
        // means the read mixed two writes.
        const float v = (**entry).payload["v"].get<float>();
        for (float x : (**entry).vector)
          if (x != v) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(run(index.list(nullptr, std::nullopt))->size(), kIds);
}

// A writer that fails halfway leaves the entries inconsistent (here a new slab without its
// block): from then on every operation, reads included, refuses the index.
TEST_F(FlatIndexTest, AWriterFailingInsideTheLockPoisonsEveryLaterOperation) {
  insert(1, {1, 0}, memory_payload("a", "u1"));
  // A length whose block size overflows: the allocation throws before any element is read.
  const float one = 1.0f;
  // The span claims this length over a single float, so only the allocation sized from it runs
  // before the throw.
  const std::size_t huge = (std::size_t{1} << 62) / kBlockLanes + 1;
  EXPECT_THROW((void)index.insert_now(id_n(2), std::span<const float>(&one, huge), Json::object()),
               std::bad_array_new_length);

  const std::vector<float> v = {1, 0};
  const std::string poisoned = "Vector store error: poisoned lock: another task failed inside";
  // Turns a result into its error display, or "succeeded", so an unexpectedly successful call
  // shows in the failure message.
  auto error_of = [](const auto& result) {
    return result ? std::string("succeeded") : result.error().display();
  };
  // After the failed insert every operation returns the poisoned-lock error, reads such as search,
  // get and list included.
  EXPECT_EQ(error_of(run(index.insert(id_n(3), v, Json::object()))), poisoned);
  EXPECT_EQ(error_of(run(index.search(v, 5, nullptr))), poisoned);
  EXPECT_EQ(error_of(run(index.get(id_n(1)))), poisoned);
  EXPECT_EQ(error_of(run(index.list(nullptr, std::nullopt))), poisoned);
  EXPECT_EQ(error_of(run(index.update(id_n(1), std::nullopt, Json::object()))), poisoned);
  EXPECT_EQ(error_of(run(index.remove(id_n(1)))), poisoned);
  EXPECT_EQ(error_of(run(index.reset())), poisoned);
}

// An exception while a shared guard is held does not poison the lock, nor does a normal release of
// an exclusive guard. Only an exception while an exclusive guard is held does.
TEST(PoisonLock, AnExceptionInsideAnExclusiveSectionPoisonsOnlyThen) {
  detail::PoisonLock lock;
  try {
    auto shared = lock.shared();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  { auto ok = lock.exclusive(); }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto guard = lock.exclusive();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
}

TEST(CreateVectorIndex, ProvidersAndConfigurationErrors) {
  struct Case {
    std::string provider;
    std::optional<std::string> url, token;
    std::string expected;  // "flat", "upstash" or the error display
  };
  // Providers match exactly: case and leading spaces make a name unknown, and an empty name
  // selects flat. For upstash the url is checked before the token. Only their presence is checked,
  // so empty strings pass.
  const Case cases[] = {
      {"flat", std::nullopt, std::nullopt, "flat"},
      {"", std::nullopt, std::nullopt, "flat"},
      {"Flat", std::nullopt, std::nullopt,
       "Configuration error: unknown vector store provider: Flat"},
      {" flat", std::nullopt, std::nullopt,
       "Configuration error: unknown vector store provider:  flat"},
      {"qdrant", std::nullopt, std::nullopt,
       "Configuration error: unknown vector store provider: qdrant"},
      {"upstash", std::nullopt, std::nullopt, "Configuration error: upstash_url is required"},
      {"upstash", std::nullopt, "t", "Configuration error: upstash_url is required"},
      {"upstash", "http://127.0.0.1:1", std::nullopt,
       "Configuration error: upstash_token is required"},
      {"upstash", "", "", "upstash"},
      {"upstash", "http://127.0.0.1:1/", "t", "upstash"},
  };
  for (const auto& c : cases) {
    config::VectorConfig cfg;
    cfg.provider = c.provider;
    cfg.upstash_url = c.url;
    cfg.upstash_token = c.token;
    // dynamic_cast detects FlatIndex; any other successful index is reported as "upstash".
    auto made = create_vector_index(cfg, testing::test_runtime().executor());
    std::string got;
    if (!made)
      got = made.error().display();
    else if (dynamic_cast<FlatIndex*>(made->get()))
      got = "flat";
    else
      got = "upstash";
    EXPECT_EQ(got, c.expected) << "provider '" << c.provider << "'";
  }
}

TEST(CreateVectorIndex, LogsTheChosenBackEnd) {
  telemetry::ScopedCapture capture;
  config::VectorConfig flat;
  ASSERT_TRUE(create_vector_index(flat, testing::test_runtime().executor()));
  config::VectorConfig upstash;
  upstash.provider = "upstash";
  upstash.collection_name = "ns1";
  upstash.upstash_url = "http://127.0.0.1:1";
  upstash.upstash_token = "t";
  ASSERT_TRUE(create_vector_index(upstash, testing::test_runtime().executor()));
  // Exactly two Info events are logged under target "kolv_vector". The Upstash event carries
  // collection_name as its single "namespace" field.
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, telemetry::Level::Info);
  EXPECT_EQ(events[0].target, "kolv_vector");
  EXPECT_EQ(events[0].message, "using in-memory FlatIndex");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(events[1].message, "using Upstash Vector");
  ASSERT_EQ(events[1].fields.size(), 1u);
  EXPECT_EQ(events[1].fields[0].name, "namespace");
  EXPECT_EQ(std::get<std::string>(events[1].fields[0].value), "ns1");
}

}  // namespace
}  // namespace kolv::vector
