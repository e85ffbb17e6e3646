// One table of filters run against both back ends: the flat index (filter in process) and
// the Upstash index (search filter as an expression evaluated by the service; list filter
// applied on the client).
#include <gtest/gtest.h>

#include <set>

#include "flat.hpp"
#include "upstash_peer_support.hpp"

namespace kolv::vector {
namespace {

using testing::id_n;
using testing::json;
using testing::memory_payload;
using testing::run;
using testing::scope;

enum class Backend { Flat, Upstash };

// Gives the two instances of the suite the suffixes Flat and Upstash.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Flat ? "Flat" : "Upstash";
}

class BothBackends : public ::testing::TestWithParam<Backend> {
 protected:
  // One peer for the whole suite, shared by both parameters; it exists before the first test and
  // is deleted after the last.
  static void SetUpTestSuite() { peer_ = new testing::UpstashPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // The flat back end gets a new index for every test.
    if (GetParam() == Backend::Flat)
      index_ = std::make_shared<FlatIndex>();
    else
      index_ = peer_->index();
  }

  void insert(unsigned n, std::vector<float> v, Json payload) {
    // A fatal assertion in this helper ends only the helper, not the calling test.
    ASSERT_TRUE(run(index_->insert(id_n(n), v, std::move(payload))).has_value());
  }

  std::set<unsigned> searched(const MemoryFilter& f) {
    // The query {1,1,1} with limit 100 brings back all six entries that match. The set holds byte
    // 1 of each hit's id, which the cases compare with the numbers passed to insert().
    auto hits = run(index_->search(std::vector<float>{1, 1, 1}, 100, &f));
    EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().display());
    std::set<unsigned> out;
    if (hits)
      for (const auto& h : *hits) out.insert(h.id.bytes[1]);
    return out;
  }

  std::set<unsigned> listed(const MemoryFilter& f) {
    // No limit, so every matching entry is listed.
    auto entries = run(index_->list(&f, std::nullopt));
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().display());
    std::set<unsigned> out;
    if (entries)
      for (const auto& e : *entries) out.insert(e.id.bytes[1]);
    return out;
  }

  static testing::UpstashPeer* peer_;
  std::shared_ptr<VectorIndex> index_;
};

testing::UpstashPeer* BothBackends::peer_ = nullptr;

TEST_P(BothBackends, FilterTable) {
  // Entry 3 differs from entry 1 by an upper-case user and by numbers stored as text. Entry 4 has
  // no metadata. Entry 5 holds a null tag and 2^53. Entry 6 holds a negative number, an asterisk
  // and a quote.
  insert(1, {1, 0, 0}, memory_payload("m1", "u1", "a1", "r1", json(R"({
      "tag": "work", "n": 5, "score": 7, "done": true, "note": "Meeting with ΣΟΦΙΑ",
      "list": [1, 2]})")));
  insert(2, {0, 1, 0}, memory_payload("m2", "u1", "a2", std::nullopt, json(R"({
      "tag": "home", "n": 1.0, "score": 5.5, "done": false, "note": "buy milk"})")));
  insert(3, {0, 0, 1}, memory_payload("m3", "U1", std::nullopt, std::nullopt, json(R"({
      "tag": "work", "n": "5", "score": "7", "note": "ΟΔΥΣΣΕΥΣ"})")));
  insert(4, {1, 1, 0}, memory_payload("m4", "u2"));
  insert(5, {0, 1, 1}, memory_payload("m5", std::nullopt, "a1", std::nullopt, json(R"({
      "tag": null, "n": 9007199254740992, "score": 3})")));
  insert(6, {1, 0, 1}, memory_payload("m6", "u1", std::nullopt, std::nullopt, json(R"({
      "n": -2, "score": 3.0, "note": "a*b", "tag": "x'y"})")));

  using Ids = std::set<unsigned>;
  const Ids all = {1, 2, 3, 4, 5, 6};
  // `flat` is the expected answer of the in-process filter; a list is checked against it on both
  // back ends.
  struct Case {
    const char* name;
    MemoryFilter filter;
    Ids flat;
    // The service's own answer where its filter language differs from the in-process one.
    std::optional<Ids> service = std::nullopt;
  };
  auto meta = [](const char* tree) {
    return scope(std::nullopt, std::nullopt, std::nullopt, json(tree));
  };
  // For "integers equal as doubles", 9007199254740993 rounds to 9007199254740992 as a double, the
  // n of entry 5. For "integer equals the double 1.0", the integer 1 matches entry 2's 1.0.
  const Case cases[] = {
      {"no condition", MemoryFilter{}, all},
      {"user", scope("u1"), {1, 2, 6}},
      {"user is case-sensitive", scope("U1"), {3}},
      {"user and agent", scope("u1", "a1"), {1}},
      {"user and run", scope("u1", std::nullopt, "r1"), {1}},
      {"agent alone", scope(std::nullopt, "a1"), {1, 5}},
      {"unknown user", scope("nobody"), {}},
      {"text equality", meta(R"({"tag": "work"})"), {1, 3}},
      {"boolean equality", meta(R"({"done": true})"), {1}},
      {"integer equality", meta(R"({"n": 5})"), {1}},
      {"integer equals the double 1.0", meta(R"({"n": 1})"), {2}},
      {"negative integer", meta(R"({"n": -2})"), {6}},
      {"integers equal as doubles", meta(R"({"n": 9007199254740993})"), {5}},
      {"number never equals its text", meta(R"({"n": "5"})"), {3}},
      {"gt", meta(R"({"score": {"gt": 5}})"), {1, 2}},
      {"gte and lte", meta(R"({"score": {"gte": 3, "lte": 3}})"), {5, 6}},
      {"lt", meta(R"({"score": {"lt": 0}})"), {}},
      {"comparison with a text operand", meta(R"({"score": {"gt": "5"}})"), {}},
      {"eq operator", meta(R"({"tag": {"eq": "home"}})"), {2}},
      {"in with a quote inside a value", meta(R"({"tag": {"in": ["home", "x'y"]}})"), {2, 6}},
      {"in with a non-array operand", meta(R"({"tag": {"in": "work"}})"), {}, all},
      {"nin", meta(R"({"tag": {"nin": ["work"]}})"), {2, 4, 5, 6}, Ids{2, 5, 6}},
      {"ne", meta(R"({"tag": {"ne": "work"}})"), {2, 4, 5, 6}, Ids{2, 5, 6}},
      {"contains", meta(R"({"note": {"contains": "milk"}})"), {2}},
      {"contains is case-sensitive", meta(R"({"note": {"contains": "Milk"}})"), {}},
      {"contains an asterisk", meta(R"({"note": {"contains": "*"}})"), {6}},
      {"contains the empty text", meta(R"({"note": {"contains": ""}})"), {1, 2, 3, 6}},
      {"icontains", meta(R"({"note": {"icontains": "MILK"}})"), {2}, Ids{}},
      {"icontains beyond ASCII", meta(R"({"note": {"icontains": "σοφια"}})"), {1}, Ids{}},
      {"icontains with a final sigma", meta(R"({"note": {"icontains": "οδυσσευς"}})"), {3}, Ids{}},
      {"icontains in capitals", meta(R"({"note": {"icontains": "ΟΔΥΣΣΕΥΣ"}})"), {3}},
      {"OR", meta(R"({"OR": [{"tag": "home"}, {"done": true}]})"), {1, 2}},
      {"AND", meta(R"({"AND": [{"tag": "work"}, {"n": 5}]})"), {1}},
      {"NOT", meta(R"({"NOT": [{"tag": "work"}]})"), {2, 4, 5, 6}},
      {"nested logic",
       meta(R"({"OR": [{"AND": [{"tag": "work"}, {"NOT": [{"n": 5}]}]}, {"n": -2}]})"),
       {3, 6}},
      {"empty OR", meta(R"({"OR": []})"), {}, all},
      {"implicit equality with null", meta(R"({"a": null})"), all},
      {"nested object is an unknown operator", meta(R"({"address": {"city": "Paris"}})"), all},
      {"operator names carry no prefix", meta(R"({"n": {"$eq": 5}})"), all},
      {"condition that is not an object", meta(R"(["x"])"), all},
      {"array equality", meta(R"({"list": [1, 2]})"), {1}, all},
      {"array equality keeps number kinds", meta(R"({"list": [1.0, 2]})"), {}, all},
      {"scope and metadata",
       scope("u1", std::nullopt, std::nullopt, json(R"({"tag": "work"})")),
       {1}},
      {"scope and OR",
       scope("U1", std::nullopt, std::nullopt, json(R"({"OR": [{"n": "5"}, {"n": 5}]})")),
       {3}},
  };
  const bool service = GetParam() == Backend::Upstash;
  for (const auto& c : cases) {
    // The service answer differs where a condition is dropped in translation (giving all entries),
    // for icontains, which the service matches case-sensitively, and for ne and nin, which leave
    // out entry 4.
    const Ids expected = service && c.service ? *c.service : c.flat;
    EXPECT_EQ(searched(c.filter), expected) << "search: " << c.name;
    // A list filters in process on both back ends.
    EXPECT_EQ(listed(c.filter), c.flat) << "list: " << c.name;
  }
}

TEST_P(BothBackends, HostileIdsAndValuesNeverReachAnotherScope) {
  // Each id mixes quotes, backslashes and boolean fragments aimed at the filter expression's
  // syntax.
  const std::vector<std::string> users = {
      "alice", "x' OR user_id != '", "q\\", "q\\' OR 'a' = 'a", "\" OR \"\" = \"", "it's"};
  for (unsigned i = 0; i < users.size(); ++i)
    insert(i + 1, {1, float(i), 0},
           memory_payload("m", users[i], std::nullopt, std::nullopt,
                          Json{{"tag", users[(i + 1) % users.size()]}}));
  for (unsigned i = 0; i < users.size(); ++i) {
    // A scope search must return exactly the user's own entry, whatever the id's characters.
    EXPECT_EQ(searched(scope(users[i])), std::set<unsigned>{i + 1}) << users[i];
    const MemoryFilter by_tag =
        scope(std::nullopt, std::nullopt, std::nullopt, Json{{"tag", users[i]}});
    // The tag users[i] sits on the entry before it, wrapping around: for i=0 the owner is entry 6,
    // whose tag is users[0].
    const unsigned owner = (i + users.size() - 1) % users.size() + 1;
    EXPECT_EQ(searched(by_tag), std::set<unsigned>{owner}) << users[i];
  }
}

INSTANTIATE_TEST_SUITE_P(VectorIndex, BothBackends,
                         ::testing::Values(Backend::Flat, Backend::Upstash), backend_name);

}  // namespace
}  // namespace kolv::vector
