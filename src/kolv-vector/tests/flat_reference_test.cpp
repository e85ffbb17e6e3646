// FlatIndex against a brute-force model over random writes and filtered reads: every hit,
// score bit, payload and tie position must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "flat.hpp"
#include "kolv/core/json.hpp"
#include "kolv/vector/distance.hpp"
#include "kolv/vector/filter.hpp"
#include "vector_test_support.hpp"

namespace kolv::vector {
namespace {

using testing::id_n;

// The index as a plain list per vector length: equal scores come back in list order, a
// removal moves the list's last entry into the gap, and an emptied list gives its place to
// the last list.
class Model {
 public:
  // Removing first makes a replace re-append the id at the end of the list for the new length. The
  // tie positions checked against FlatIndex depend on that.
  void insert(const Uuid& id, std::vector<float> v, Json payload) {
    remove(id);
    append(Row{id, std::move(v), std::move(payload)});
  }

  // Swap-with-last removal: the last row takes the removed row's slot. If the list empties, the
  // last list takes its place in groups_, so later list order shifts exactly as the model's class
  // comment describes.
  void remove(const Uuid& id) {
    auto [g, i] = locate(id);
    if (g == kNone) return;
    auto& rows = groups_[g];
    rows[i] = std::move(rows.back());
    rows.pop_back();
    if (rows.empty()) {
      groups_[g] = std::move(groups_.back());
      groups_.pop_back();
    }
  }

  // Returns false for an unknown id, which is what the test compares with the index's update
  // result. The payload is replaced before any move, so a length change carries the new payload
  // with it.
  bool update(const Uuid& id, std::optional<std::vector<float>> v, std::optional<Json> payload) {
    auto [g, i] = locate(id);
    if (g == kNone) return false;
    Row& row = groups_[g][i];
    if (payload) row.payload = std::move(*payload);
    // A vector of a new length leaves its list and is appended to the list for that length. A
    // same-length vector is replaced in place and keeps its position. The moved-from row.payload
    // is never read again, because remove drops that row.
    if (v && v->size() != row.vector.size()) {
      Row moved{id, std::move(*v), std::move(row.payload)};
      remove(id);
      append(std::move(moved));
    } else if (v) {
      row.vector = std::move(*v);
    }
    return true;
  }

  void reset() { groups_.clear(); }

  // Scores every row in list order, then stable-sorts, so equal scores keep list order. In the
  // comparator a NaN is never less than anything, and any number precedes a NaN. For example,
  // scores [0.5, NaN, 0.9] become [0.9, 0.5, NaN], and two NaNs keep their list order.
  std::vector<VectorSearchResult> search(const std::vector<float>& q, std::size_t limit,
                                         const MemoryFilter* filter) const {
    std::vector<VectorSearchResult> hits;
    for (const auto& rows : groups_)
      for (const Row& r : rows)
        if (filter == nullptr || matches_filter(r.payload, *filter))
          hits.push_back({r.id, similarity(DistanceMetric::Cosine, q, r.vector), r.payload});
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.score) || std::isnan(b.score))
        return !std::isnan(a.score) && std::isnan(b.score);
      return a.score > b.score;
    });
    // The limit is applied after the sort, so it keeps the best hits rather than the first rows
    // scanned.
    if (hits.size() > limit) hits.resize(limit);
    return hits;
  }

  // Ids are unique across rows, so the id sort has no ties. The limit is applied after filtering
  // and sorting, and a limit of 0 yields an empty list.
  std::vector<ListedEntry> list(const MemoryFilter* filter,
                                std::optional<std::size_t> limit) const {
    std::vector<ListedEntry> out;
    for (const auto& rows : groups_)
      for (const Row& r : rows)
        if (filter == nullptr || matches_filter(r.payload, *filter))
          out.push_back({r.id, r.payload});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (limit && out.size() > *limit) out.resize(*limit);
    return out;
  }

  // Returns nullptr for an unknown id. The pointer refers into groups_ and is valid only until the
  // next insert, update, remove or reset.
  const Json* payload_of(const Uuid& id) const {
    auto [g, i] = locate(id);
    return g == kNone ? nullptr : &groups_[g][i].payload;
  }

 private:
  struct Row {
    Uuid id;
    std::vector<float> vector;
    Json payload;
  };
  // Sentinel returned by locate when no row has the id.
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Linear scan across all lists; the first row with a matching id is the only one, since insert
  // removes duplicates first.
  std::pair<std::size_t, std::size_t> locate(const Uuid& id) const {
    for (std::size_t g = 0; g < groups_.size(); ++g)
      for (std::size_t i = 0; i < groups_[g].size(); ++i)
        if (groups_[g][i].id == id) return {g, i};
    return {kNone, kNone};
  }

  // Lists are never empty, because remove drops emptied lists, so front() is safe. A vector length
  // not seen yet gets a new list at the end of groups_.
  void append(Row row) {
    auto g = std::find_if(groups_.begin(), groups_.end(), [&](const auto& rows) {
      return rows.front().vector.size() == row.vector.size();
    });
    if (g == groups_.end()) g = groups_.insert(groups_.end(), std::vector<Row>{});
    g->push_back(std::move(row));
  }

  // One list per vector length, in the order the lengths were first appended after any removals.
  std::vector<std::vector<Row>> groups_;
};

struct Workload {
  const char* name;
  // The first entry is used for the prefill and for 90% of random vectors; pool vectors are
  // generated at this length.
  std::vector<std::size_t> dims;  // the first is the common one
  unsigned ids;                   // ids drawn from [0, ids)
  unsigned prefill;               // ids [0, prefill) inserted before the random steps
  unsigned operations;
  unsigned seed;
};

// GoogleTest uses this overload to print the parameter, so a failing run shows the workload name.
void PrintTo(const Workload& w, std::ostream* os) {
  *os << w.name;
}

class Random {
 public:
  explicit Random(unsigned seed) : gen_(seed) {}
  // The range is inclusive at both ends: below(n) yields 0 to n-1.
  unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(gen_); }
  // True for draws 0 to percent-1, so chance(60) succeeds for 60 of the 100 values.
  bool chance(unsigned percent) { return below(100) < percent; }
  float normal() { return std::normal_distribution<float>()(gen_); }

 private:
  std::mt19937 gen_;
};

// A scope value: one of a few texts, or a null or a number, which no filter matches.
Json scope_value(Random& r, const char* prefix, unsigned texts) {
  // pick runs from 0 to texts+1. For user_id with texts 5, draws 0-4 give "u0"-"u4", 5 gives the
  // number 1, and 6 gives null.
  const unsigned pick = r.below(texts + 2);
  if (pick < texts) return std::string(prefix) + std::to_string(pick);
  if (pick == texts) return 1;
  return nullptr;
}

Json random_payload(Random& r, unsigned serial) {
  // 2% of payloads are a bare string, which a scope filter never matches.
  if (r.chance(2)) return "a payload that is not an object";
  Json p = Json::object();
  p["text"] = "memory " + std::to_string(serial);
  p["created_at"] = "2024-01-01T00:00:00Z";
  for (auto [key, prefix, texts] : {std::tuple{"user_id", "u", 5u}, std::tuple{"agent_id", "a", 2u},
                                    std::tuple{"run_id", "r", 3u}}) {
    Json v = scope_value(r, prefix, texts);
    // A null is stored or the key left out.
    if (!(v.is_null() && r.chance(50))) p[key] = std::move(v);
  }
  // Values of every kind outside "metadata" too.
  const unsigned extra = r.below(6);
  if (extra == 1) p["score"] = std::int64_t{-7};
  if (extra == 2) p["score"] = std::int64_t{7};
  if (extra == 3) p["score"] = 0.1;
  if (extra == 4) p["nested"] = testing::json(R"({"a": [1, 1.0, -1, true, null, "é"]})");
  if (r.chance(60)) {
    Json m = Json::object();
    // An unsigned value from 0 to 3. The random filters compare it by equality and by "gte".
    m["n"] = r.below(4);
    if (r.chance(50)) m["tag"] = r.chance(50) ? "x" : "y";
    if (r.chance(20)) m["signed"] = std::int64_t{-3};
    if (r.chance(20)) m["ratio"] = 0.25;
    p["metadata"] = std::move(m);
  }
  return p;
}

std::optional<MemoryFilter> random_filter(Random& r) {
  // 15% of reads pass no filter at all, which exercises the nullptr path of search and list.
  if (r.chance(15)) return std::nullopt;
  MemoryFilter f;
  auto text = [&](const char* prefix, unsigned texts) -> std::optional<std::string> {
    // Mostly stored values, sometimes one no entry holds.
    if (r.chance(45)) return std::nullopt;
    // Draws 0 to texts, one more than scope_value stores. The last value ("u5", "a2" or "r3") is
    // held by no payload, so such filters match nothing.
    return std::string(prefix) + std::to_string(r.below(texts + 1));
  };
  f.user_id = text("u", 5);
  f.agent_id = text("a", 2);
  f.run_id = text("r", 3);
  // Draws 0, 4 and 5 leave metadata unset. 1 tests equality on "n", 2 an "in" list where only "x"
  // exists in payloads, and 3 an OR of a range and a tag.
  const unsigned m = r.below(6);
  if (m == 1) f.metadata = testing::json(R"({"n": )" + std::to_string(r.below(4)) + "}");
  if (m == 2) f.metadata = testing::json(R"({"tag": {"in": ["x", "z"]}})");
  if (m == 3) f.metadata = testing::json(R"({"OR": [{"n": {"gte": 2}}, {"tag": "y"}]})");
  return f;
}

// From a small pool, so equal vectors and equal scores are common; now and then a zero
// vector or a NaN.
std::vector<float> random_vector(Random& r, const std::vector<std::vector<float>>& pool,
                                 std::size_t dim) {
  std::vector<float> v;
  // A pool copy is resized to dim: a longer dim pads with 0.5 and a shorter one truncates. Equal
  // prefixes therefore recur across lengths.
  if (r.chance(60)) {
    v = pool[r.below(static_cast<unsigned>(pool.size()))];
    v.resize(dim, 0.5f);
  } else {
    for (std::size_t i = 0; i < dim; ++i) v.push_back(r.chance(10) ? 0.0f : r.normal());
  }
  // Applied after either branch, so zero vectors and NaN-first vectors can also come from the
  // pool.
  if (r.chance(3)) std::fill(v.begin(), v.end(), 0.0f);
  if (r.chance(1) && !v.empty()) v[0] = std::numeric_limits<float>::quiet_NaN();
  return v;
}

std::string describe(const std::vector<VectorSearchResult>& hits) {
  std::string out;
  for (const auto& h : hits)
    out += h.id.to_string().substr(0, 4) + ":" + std::to_string(h.score) + " ";
  return out;
}

// Fatal assertions return from this helper only; the caller wraps it in ASSERT_NO_FATAL_FAILURE to
// stop the test.
void expect_same_hits(const std::vector<VectorSearchResult>& got,
                      const std::vector<VectorSearchResult>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size())
      << where << "\n got  " << describe(got) << "\n want " << describe(want);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].id, want[i].id)
        << where << " at " << i << "\n got  " << describe(got) << "\n want " << describe(want);
    // Comparing bit patterns makes two identical NaNs equal, which == would reject. It also fails
    // on a last-bit rounding difference or on 0.0 versus -0.0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
              std::bit_cast<std::uint32_t>(want[i].score))
        << where << " at " << i;
    ASSERT_TRUE(core::json_strict_equal(got[i].metadata, want[i].metadata)) << where << " at " << i;
  }
}

class FlatIndexReferenceTest : public ::testing::TestWithParam<Workload> {};

TEST_P(FlatIndexReferenceTest, EveryReadAgreesWithTheModel) {
  const Workload& w = GetParam();
  Random r(w.seed);
  // Six shared vectors at the common length. Drawing most vectors from them makes equal scores,
  // and so tie order, common.
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 6; ++i) {
    pool.emplace_back();
    for (std::size_t j = 0; j < w.dims.front(); ++j) pool.back().push_back(r.normal());
  }
  FlatIndex index;
  Model model;
  unsigned serial = 0;
  // 90% of picks give the common length. Otherwise any listed length, the first included, is
  // chosen uniformly. The crowded workload can therefore produce empty vectors.
  auto pick_dim = [&] {
    return r.chance(90) ? w.dims.front() : w.dims[r.below(static_cast<unsigned>(w.dims.size()))];
  };
  // Prefilled ids 0 to prefill-1, all at the common length, so the parallel workload starts above
  // its split size.
  for (unsigned i = 0; i < w.prefill; ++i) {
    auto v = random_vector(r, pool, w.dims.front());
    Json p = random_payload(r, ++serial);
    ASSERT_TRUE(index.insert_now(id_n(i), v, p).has_value());
    model.insert(id_n(i), v, p);
  }

  for (unsigned step = 0; step < w.operations; ++step) {
    const std::string where = std::string(w.name) + " step " + std::to_string(step);
    const Uuid id = id_n(r.below(w.ids));
    // op 0-44 inserts, 45-59 updates, 60-69 removes, and 92-96 lists. 97-99 gets. op 70 resets
    // only one time in five and otherwise falls through to search, which also takes 71-91.
    const unsigned op = r.below(100);
    if (op < 45) {
      auto v = random_vector(r, pool, pick_dim());
      Json p = random_payload(r, ++serial);
      ASSERT_TRUE(index.insert_now(id, v, p).has_value());
      model.insert(id, v, p);
    } else if (op < 60) {
      std::optional<std::vector<float>> v;
      std::optional<Json> p;
      if (r.chance(60)) v = random_vector(r, pool, pick_dim());
      if (r.chance(60)) p = random_payload(r, ++serial);
      // The span views v, which lives until the end of this branch, past the update call.
      std::optional<std::span<const float>> view;
      if (v) view = std::span<const float>(*v);
      const auto done = index.update_now(id, view, p);
      // The update must succeed exactly when the model knows the id; an unknown id fails in both.
      ASSERT_EQ(done.has_value(), model.update(id, v, p)) << where;
    } else if (op < 70) {
      // Removing an absent id still succeeds; the model silently ignores it too.
      ASSERT_TRUE(index.remove_now(id).has_value());
      model.remove(id);
    } else if (op == 70 && r.chance(20)) {
      ASSERT_TRUE(index.reset_now().has_value());
      model.reset();
    } else if (op < 92) {
      const auto q = random_vector(r, pool, pick_dim());
      // Limits range from a single hit to 1000, more than any workload's id count.
      const std::size_t limits[] = {1, 2, 5, 17, 40, 1000};
      const std::size_t limit = limits[r.below(6)];
      const auto filter = random_filter(r);
      const MemoryFilter* f = filter ? &*filter : nullptr;
      auto got = index.search_now(q, limit, f);
      ASSERT_TRUE(got.has_value());
      ASSERT_NO_FATAL_FAILURE(expect_same_hits(*got, model.search(q, limit, f), where + " search"));
    } else if (op < 97) {
      const auto filter = random_filter(r);
      const MemoryFilter* f = filter ? &*filter : nullptr;
      std::optional<std::size_t> limit;
      // Limits 0 to 19 when set, so an empty listing is requested now and then.
      if (r.chance(50)) limit = r.below(20);
      auto got = index.list_now(f, limit);
      ASSERT_TRUE(got.has_value());
      const auto want = model.list(f, limit);
      ASSERT_EQ(got->size(), want.size()) << where;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((*got)[i].id, want[i].id) << where;
        ASSERT_TRUE(core::json_strict_equal((*got)[i].payload, want[i].payload)) << where;
      }
    } else {
      auto got = index.get_now(id);
      ASSERT_TRUE(got.has_value());
      const Json* want = model.payload_of(id);
      // The index reports presence as an optional inside the result, and it must agree with the
      // model's nullptr.
      ASSERT_EQ(got->has_value(), want != nullptr) << where;
      if (want) {
        ASSERT_TRUE(core::json_strict_equal((*got)->payload, *want)) << where;
      }
    }
  }
}

// crowded uses 40 ids and three lengths, including 0, so ids churn constantly. spread prefills
// half of its 600 ids. The lambda turns each workload name into the test name.
INSTANTIATE_TEST_SUITE_P(Workloads, FlatIndexReferenceTest,
                         ::testing::Values(
                             // Few ids: many replacements, emptied scopes and slabs.
                             Workload{"crowded", {8, 3, 0}, 40, 0, 6000, 11},
                             Workload{"spread", {16, 5}, 600, 300, 8000, 12},
                             // Past the size at which a scan is split across the worker pool.
                             Workload{"parallel", {2048, 40}, 1300, 1200, 500, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolv::vector
