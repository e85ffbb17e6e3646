/*
 * Drives UpstashVectorIndex against a local peer process that records each request and can be
 * scripted to answer with chosen replies. One peer serves the whole suite; before every test the
 * fixture takes an index on a fresh namespace and clears the record, so sent() and requests() show
 * only that test's traffic. Tests check the exact path and JSON body of each operation, how
 * replies of each shape are read, and how range is paged with client-side filtering and limits.
 * The rest covers how failed statuses, malformed or cut bodies and transport failures turn into
 * errors of a given kind and text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kolv/telemetry/testing/capture.hpp"
#include "upstash_peer_support.hpp"

namespace kolv::vector {
namespace {

using testing::id_n;
using testing::json;
using testing::memory_payload;
using testing::run;
using testing::scope;

// peer_ is static so one peer process lives across every test of the suite; TearDownTestSuite
// deletes it once and resets the pointer.
class UpstashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testing::UpstashPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // clear runs after the index is made, so nothing recorded earlier shows up in the test body.
  void SetUp() override {
    index_ = peer_->index();
    peer_->clear();
  }

  // The recorded requests as (path, body) pairs.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::vector<std::pair<std::string, std::string>> out;
    // Bodies stay as the raw text that was sent, so comparisons catch key order and number
    // formatting, not just JSON equality.
    for (const Json& r : peer_->requests())
      out.emplace_back(r["path"].get<std::string>(), r["body"].get<std::string>());
    return out;
  }

  // Path the peer records for an operation on this test's namespace, for example /fetch/ns3.
  std::string ns_path(const std::string& op) { return "/" + op + "/" + index_->ns(); }

  static testing::UpstashPeer* peer_;
  std::shared_ptr<UpstashVectorIndex> index_;
};

testing::UpstashPeer* UpstashTest::peer_ = nullptr;

using Sent = std::vector<std::pair<std::string, std::string>>;

// Drops the value of a successful Result so operations with different result types can be handled
// as Result<void>; an error is passed on as it is.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Runs the index operation that sends the request `op`.
Result<void> run_op(UpstashVectorIndex& index, const std::string& op) {
  // search, get and list go through outcome; upsert, delete and reset already give Result<void>.
  if (op == "query") return outcome(run(index.search(std::vector<float>{1}, 1, nullptr)));
  if (op == "upsert") return run(index.insert(id_n(1), std::vector<float>{1}, json("{}")));
  if (op == "fetch") return outcome(run(index.get(id_n(1))));
  if (op == "range") return outcome(run(index.list(nullptr, std::nullopt)));
  if (op == "delete") return run(index.remove(id_n(1)));
  // Any other name, "reset" included, runs reset.
  return run(index.reset());
}

// A fixed namespace lets every expected path be written out in full.
TEST_F(UpstashTest, EachOperationSendsItsBodyToItsUrl) {
  auto index = peer_->index("kolv_memories");
  const Uuid id = id_n(7);
  const std::string ids = id.to_string();
  // Top-level null fields such as user_id are left out of the stored metadata, while the null
  // inside "metadata" is kept, as the expected upsert body shows.
  ASSERT_TRUE(
      run(index->insert(id, std::vector<float>{0.7f, 0.0f, -1.5f},
                        json(R"({"text": "a", "user_id": null, "metadata": {"k": null}})"))));
  const MemoryFilter u1 = scope("u1");
  ASSERT_TRUE(run(index->search(std::vector<float>{1.0f, 0.5f, 0.0f}, 3, &u1)));
  ASSERT_TRUE(run(index->search(std::vector<float>{1.0f, 0.5f, 0.0f}, 2, nullptr)));
  ASSERT_TRUE(run(index->get(id)));
  ASSERT_TRUE(run(index->list(nullptr, std::nullopt)));
  ASSERT_TRUE(run(index->remove(id)));
  ASSERT_TRUE(run(index->reset()));
  // Search sends "filter" only when there is filter text, range starts at cursor "0" with limit
  // 100, and reset sends an empty body.
  const Sent expected = {
      {"/upsert/kolv_memories",
       R"([{"id":")" + ids +
           R"(","vector":[0.7,0.0,-1.5],"metadata":{"metadata":{"k":null},"text":"a"}}])"},
      {"/query/kolv_memories",
       R"({"vector":[1.0,0.5,0.0],"topK":3,"includeMetadata":true,"includeVectors":false,"filter":"user_id = 'u1'"})"},
      {"/query/kolv_memories",
       R"({"vector":[1.0,0.5,0.0],"topK":2,"includeMetadata":true,"includeVectors":false})"},
      {"/fetch/kolv_memories",
       R"({"ids":[")" + ids + R"("],"includeMetadata":true,"includeVectors":true})"},
      {"/range/kolv_memories",
       R"({"cursor":"0","limit":100,"includeMetadata":true,"includeVectors":false})"},
      {"/delete/kolv_memories", R"([")" + ids + R"("])"},
      {"/reset/kolv_memories", ""},
  };
  EXPECT_EQ(sent(), expected);
  for (const Json& r : peer_->requests()) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer test-token");
    if (r["path"] != "/reset/kolv_memories") {
      EXPECT_EQ(r["headers"]["content-type"], "application/json");
    } else {
      // Bodyless: no type at all, not the form type curl would add by itself.
      EXPECT_FALSE(r["headers"].contains("content-type")) << r["headers"].dump();
      EXPECT_EQ(r["headers"]["content-length"], "0");
    }
  }
}

// Trailing slashes on the base url are trimmed, an empty namespace leaves just the operation name,
// and the namespace is percent-encoded. For "a b/c?d#e" the space, slash, question mark and hash
// become %20, %2F, %3F and %23, while letters, digits, dot, underscore, hyphen and tilde stay. A
// namespace of exactly .. is written %2E%2E, though single dots elsewhere stay as they are.
TEST_F(UpstashTest, UrlsDropTrailingSlashesAndEncodeTheNamespace) {
  struct Case {
    std::string url_suffix, ns, expected_path;
  };
  const Case cases[] = {
      {"/", "n1", "/query/n1"},
      {"///", "n1", "/query/n1"},
      {"", "", "/query"},
      {"//", "", "/query"},
      {"", "a b/c?d#e", "/query/a%20b%2Fc%3Fd%23e"},
      {"", "..", "/query/%2E%2E"},
      {"", "v1.2_x-y~", "/query/v1.2_x-y~"},
  };
  for (const auto& c : cases) {
    UpstashVectorIndex index(peer_->url(c.url_suffix), testing::kPeerToken, c.ns,
                             testing::test_runtime().executor());
    // url() reports the base with its trailing slashes removed.
    EXPECT_EQ(index.url(), peer_->url());
    peer_->clear();
    // One search per case must leave exactly one recorded request.
    ASSERT_TRUE(run(index.search(std::vector<float>{1}, 1, nullptr))) << c.ns;
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], c.expected_path) << c.ns;
  }
  // The encoded namespace is one namespace of the service: its data stays apart.
  auto odd = peer_->index("a b/c");
  auto plain = peer_->index("a b");
  ASSERT_TRUE(run(odd->insert(id_n(1), std::vector<float>{1}, memory_payload("t", "u"))));
  EXPECT_EQ(run(odd->list(nullptr, std::nullopt))->size(), 1u);
  EXPECT_TRUE(run(plain->list(nullptr, std::nullopt))->empty());
}

TEST_F(UpstashTest, VectorComponentsAreShortestFloatsAndNonFiniteOnesNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The upsert is answered from the script, so only the body that was sent is examined.
  peer_->script("upsert", Json::array({{{"json", {{"result", "Success"}}}}}));
  ASSERT_TRUE(
      run(index_->insert(id_n(1), std::vector<float>{nan, 0.1f, -inf, 1e20f, 3.0f}, json("{}"))));
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Each float is written in its shortest form, 0.1f as 0.1 and 1e20f as 1e20, whole values keep a
  // .0, and NaN and -infinity become null.
  EXPECT_NE(s[0].second.find(R"("vector":[null,0.1,null,1e20,3.0])"), std::string::npos)
      << s[0].second;
}

TEST_F(UpstashTest, SearchKeepsTheServiceOrderAndSkipsForeignIds) {
  const std::string a = id_n(1).to_string(), b = id_n(2).to_string();
  // The first hit has an id that is not a UUID; b is listed before a even though its score is
  // lower.
  peer_->script("query",
                Json::array({{{"body", R"({"result":[{"id":"abc","score":0.9},{"id":")" + b +
                                           R"(","score":0.5},{"id":")" + a +
                                           R"(","score":0.75,"metadata":{"text":"x"}}]})"}}}));
  auto hits = run(index_->search(std::vector<float>{1}, 5, nullptr));
  ASSERT_TRUE(hits);
  // The foreign id is skipped and the two left keep the service's order, not sorted by id or
  // score.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, id_n(2));
  EXPECT_FLOAT_EQ((*hits)[0].score, 0.5f);
  // A hit with no metadata field gets null metadata.
  EXPECT_TRUE((*hits)[0].metadata.is_null());
  EXPECT_EQ((*hits)[1].id, id_n(1));
  EXPECT_EQ((*hits)[1].metadata, json(R"({"text":"x"})"));
}

TEST_F(UpstashTest, StoredEntriesRoundTripWithoutTopLevelNulls) {
  ASSERT_TRUE(run(index_->insert(id_n(1), std::vector<float>{1, 0},
                                 memory_payload("hello", "u1", std::nullopt, "r1"))));
  ASSERT_TRUE(run(index_->insert(id_n(2), std::vector<float>{0, 1}, memory_payload("bye", "u2"))));
  auto entry = run(index_->get(id_n(1)));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->vector, (std::vector<float>{1, 0}));
  EXPECT_EQ((*entry)->payload, json(R"({"text":"hello","user_id":"u1","run_id":"r1",
      "created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})"));
  // The query vector lies nearer id 1's {1, 0} than id 2's {0, 1}, so topK 1 returns id 1 with its
  // stored payload as metadata.
  auto hits = run(index_->search(std::vector<float>{1, 0.1f}, 1, nullptr));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, id_n(1));
  EXPECT_EQ((*hits)[0].metadata["text"], "hello");
  // An id the service does not hold comes back as null: absent, not an error.
  auto missing = run(index_->get(id_n(9)));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(UpstashTest, FetchRepliesAreReadFromTheirFirstElement) {
  const std::string other = id_n(5).to_string();
  struct Case {
    const char* name;
    std::string body;
    std::optional<StoredEntry> expected;  // nullopt: absent
  };
  // get reads only the first element of the fetch result, whatever its id. An empty list or a null
  // first element means absent, and a missing or null vector or metadata gives an empty vector and
  // a null payload.
  const Case cases[] = {
      {"empty result", R"({"result":[]})", std::nullopt},
      {"null element", R"({"result":[null]})", std::nullopt},
      {"first element whatever its id",
       R"({"result":[{"id":")" + other + R"(","vector":[0.5],"metadata":{"k":1}},{"id":"x"}]})",
       StoredEntry{{0.5f}, json(R"({"k":1})")}},
      {"no vector and no metadata", R"({"result":[{"id":"abc"}]})", StoredEntry{{}, Json()}},
      {"null vector and metadata", R"({"result":[{"id":"abc","vector":null,"metadata":null}]})",
       StoredEntry{{}, Json()}},
  };
  for (const auto& c : cases) {
    peer_->script("fetch", Json::array({{{"body", c.body}}}));
    auto got = run(index_->get(id_n(1)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    ASSERT_EQ(got->has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ((*got)->vector, c.expected->vector) << c.name;
      EXPECT_EQ((*got)->payload, c.expected->payload) << c.name;
    }
  }
}

// Each update first fetches the entry, then upserts it in full. A new payload replaces the stored
// one with top-level nulls dropped, so "keep" and "gone" both vanish. A new vector replaces only
// the vector, and with neither the entry is still written back as it stands.
TEST_F(UpstashTest, UpdateFetchesThenUpsertsTheMergedEntry) {
  const std::string ids = id_n(1).to_string();
  ASSERT_TRUE(run(index_->insert(id_n(1), std::vector<float>{0.25f, 0.5f},
                                 json(R"({"text":"old","keep":1})"))));
  peer_->clear();
  ASSERT_TRUE(run(index_->update(id_n(1), std::nullopt, json(R"({"text":"new","gone":null})"))));
  const std::vector<float> v = {1.5f};
  ASSERT_TRUE(run(index_->update(id_n(1), std::span<const float>(v), std::nullopt)));
  ASSERT_TRUE(run(index_->update(id_n(1), std::nullopt, std::nullopt)));
  const std::string fetch =
      R"({"ids":[")" + ids + R"("],"includeMetadata":true,"includeVectors":true})";
  const Sent expected = {
      {ns_path("fetch"), fetch},
      {ns_path("upsert"),
       R"([{"id":")" + ids + R"(","vector":[0.25,0.5],"metadata":{"text":"new"}}])"},
      {ns_path("fetch"), fetch},
      {ns_path("upsert"), R"([{"id":")" + ids + R"(","vector":[1.5],"metadata":{"text":"new"}}])"},
      {ns_path("fetch"), fetch},
      {ns_path("upsert"), R"([{"id":")" + ids + R"(","vector":[1.5],"metadata":{"text":"new"}}])"},
  };
  EXPECT_EQ(sent(), expected);

  peer_->clear();
  // For an unknown id only the fetch is sent, and update fails with a Not found error naming the
  // id.
  auto missing = run(index_->update(id_n(2), std::nullopt, json("{}")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: vector entry " + id_n(2).to_string());
  EXPECT_EQ(sent().size(), 1u) << "nothing is written for an unknown id";
}

TEST_F(UpstashTest, DeleteIgnoresWhatTheServiceAnswers) {
  EXPECT_TRUE(run(index_->remove(id_n(3))));
  // Any value of result, null included, is accepted for a delete.
  peer_->script("delete", Json::array({{{"body", R"({"result":null})"}},
                                       {{"body", R"({"result":"whatever"})"}}}));
  EXPECT_TRUE(run(index_->remove(id_n(3))));
  EXPECT_TRUE(run(index_->remove(id_n(3))));
}

class UpstashPagingTest : public UpstashTest {
 protected:
  // 250 entries stored from the highest id down, so range order is the reverse of id order.
  void SetUp() override {
    UpstashTest::SetUp();
    // Inserting from 250 down gives the peer's range order as descending ids; odd ids get user
    // "odd", even ids "even".
    for (unsigned n = 250; n >= 1; --n)
      ASSERT_TRUE(run(index_->insert(id_n(n), std::vector<float>{1},
                                     memory_payload("t", n % 2 ? "odd" : "even"))));
    // The 250 upserts are cleared away so cursors() sees only the list traffic.
    peer_->clear();
  }
  // The cursor field of each recorded range request, in the order sent.
  std::vector<std::string> cursors() {
    std::vector<std::string> out;
    for (const Json& r : peer_->requests())
      out.push_back(json(r["body"].get<std::string>())["cursor"]);
    return out;
  }
};

TEST_F(UpstashPagingTest, ListReadsEveryPageAndSortsById) {
  auto all = run(index_->list(nullptr, std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 250u);
  for (unsigned i = 0; i < 250; ++i) EXPECT_EQ((*all)[i].id, id_n(i + 1));
  // Pages of 100 are read with cursors 0, 100 and 200 until the reply's cursor ends paging; the
  // combined entries are then sorted ascending by id.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0", "100", "200"}));
}

TEST_F(UpstashPagingTest, LimitTruncatesInPageOrderBeforeSorting) {
  // Paging stops once 150 entries are held, so no third page is asked for; the kept 150 are then
  // sorted, giving ids 101 to 250.
  auto some = run(index_->list(nullptr, 150));
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 150u);
  // The first 150 in range order are ids 250 down to 101.
  for (unsigned i = 0; i < 150; ++i) EXPECT_EQ((*some)[i].id, id_n(101 + i));
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0", "100"}));

  peer_->clear();
  // A limit of 0 still sends the first range request but returns nothing.
  EXPECT_TRUE(run(index_->list(nullptr, 0))->empty());
  EXPECT_EQ(cursors(), std::vector<std::string>{"0"});
}

// The filter is applied by the client to each fetched page, and the limit counts only entries that
// match.
TEST_F(UpstashPagingTest, ListFiltersOnTheClient) {
  const MemoryFilter odd = scope("odd");
  auto entries = run(index_->list(&odd, 60));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 60u);
  // Page one holds ids 250..151 (50 odd ones), page two reaches the 60th odd id, 131.
  EXPECT_EQ(entries->front().id, id_n(131));
  // After sorting, the 60 odd ids run from 131 up to 249.
  EXPECT_EQ(entries->back().id, id_n(249));
  for (const auto& e : *entries) EXPECT_EQ(e.payload["user_id"], "odd");
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0", "100"}));
}

// Paging follows nextCursor until it is "0"; the entry whose id is not a UUID is dropped.
TEST_F(UpstashTest, ListStopsAtCursorZeroOrEmpty) {
  const std::string a = id_n(1).to_string();
  peer_->script("range",
                Json::array({{{"body", R"({"result":{"nextCursor":"7","vectors":[{"id":")" + a +
                                           R"(","metadata":{"k":1}},{"id":"junk"}]}})"}},
                             {{"body", R"({"result":{"nextCursor":"0","vectors":[]}})"}}}));
  auto entries = run(index_->list(nullptr, std::nullopt));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].payload, json(R"({"k":1})"));
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the cursor the first reply returned.
  EXPECT_EQ(json(requests[1]["body"].get<std::string>())["cursor"], "7");
}

// A failed status becomes a VectorStore error holding the code, its reason phrase (<unknown status
// code> for 599) and the raw body; reset says "reset HTTP" instead of "HTTP".
TEST_F(UpstashTest, FailedStatusesCarryStatusReasonAndBody) {
  struct Case {
    const char* op;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"query", 404, "not found", "Vector store error: Upstash HTTP 404 Not Found: not found"},
      {"upsert", 400, R"({"error":"bad"})",
       R"(Vector store error: Upstash HTTP 400 Bad Request: {"error":"bad"})"},
      {"fetch", 599, "", "Vector store error: Upstash HTTP 599 <unknown status code>: "},
      {"range", 503, "busy", "Vector store error: Upstash HTTP 503 Service Unavailable: busy"},
      {"delete", 500, "", "Vector store error: Upstash HTTP 500 Internal Server Error: "},
      {"reset", 500, "", "Vector store error: Upstash reset HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    peer_->script(c.op, Json::array({{{"status", c.status}, {"body", c.body}}}));
    const Result<void> r = run_op(*index_, c.op);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().kind(), ErrorKind::VectorStore);
    EXPECT_EQ(r.error().display(), c.expected);
  }
  // The real peer refuses a wrong token.
  UpstashVectorIndex wrong(peer_->url(), "nope", "n", testing::test_runtime().executor());
  auto r = run(wrong.get(id_n(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display(),
      R"(Vector store error: Upstash HTTP 401 Unauthorized: {"error":"Unauthorized: Invalid auth token","status":401})");
}

// A success status whose body lacks a usable result fails with one fixed parse error. That covers
// a missing or mistyped result, a query hit without a numeric score, a fetch entry with a
// non-string id or a non-numeric vector, and a range result without nextCursor or with a null
// entry. A duplicate result key, text that is not JSON and an empty body fail the same way. A
// fetch fails even when only a later element, which get otherwise ignores, lacks its id.
TEST_F(UpstashTest, SuccessRepliesOfTheWrongShapeAreParseErrors) {
  const std::string parse_error =
      "Vector store error: Upstash response parse error: error decoding response body";
  struct Case {
    const char* op;
    std::string body;
  };
  const Case cases[] = {
      {"query", R"({"error":"x"})"},
      {"upsert", R"({"error":"x"})"},
      {"fetch", R"({"error":"x"})"},
      {"range", R"({"error":"x"})"},
      {"delete", R"({"error":"x"})"},
      {"upsert", R"({"result":5})"},
      {"query", R"({"result":[null]})"},
      {"query", R"({"result":[{"id":"abc"}]})"},
      {"query", R"({"result":[{"id":"abc","score":"high"}]})"},
      {"query", R"({"result":{}})"},
      {"query", R"({"result":[],"result":[]})"},
      {"fetch", R"({"result":[{"id":1}]})"},
      {"fetch", R"({"result":[{"id":"a","vector":[1,"x"]}]})"},
      {"fetch", R"({"result":[{"id":"a"},{"vector":[]}]})"},
      {"range", R"({"result":{"vectors":[]}})"},
      {"range", R"({"result":{"nextCursor":"","vectors":[null]}})"},
      {"delete", "not json"},
      {"query", ""},
  };
  for (const auto& c : cases) {
    peer_->script(c.op, Json::array({{{"body", c.body}}}));
    const Result<void> r = run_op(*index_, c.op);
    ASSERT_FALSE(r) << c.op << " " << c.body;
    EXPECT_EQ(r.error().display(), parse_error) << c.op << " " << c.body;
  }
  // Reset reads no body.
  peer_->script("reset", Json::array({{{"body", "not json"}}}));
  // reset reports success without reading the body, even one that is not JSON.
  EXPECT_TRUE(run(index_->reset()));
}

// A reply whose body breaks off: a failed status shows an empty body, a success status is a
// parse error carrying the client's description.
TEST_F(UpstashTest, BodiesThatBreakOff) {
  peer_->script("query",
                Json::array({{{"status", 500}, {"body", "partial body"}, {"truncate", 3}}}));
  auto failed = run(index_->search(std::vector<float>{1}, 1, nullptr));
  ASSERT_FALSE(failed);
  // A failed status with a broken body shows an empty body text rather than the part that arrived.
  EXPECT_EQ(failed.error().display(),
            "Vector store error: Upstash HTTP 500 Internal Server Error: ");
  peer_->script("fetch", Json::array({{{"body", R"({"result":[]})"}, {"truncate", 5}}}));
  auto cut = run(index_->get(id_n(1)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::VectorStore);
  EXPECT_TRUE(
      cut.error().display().starts_with("Vector store error: Upstash response parse error: "))
      << cut.error().display();
  // The message carries the client's own description, not the fixed text used for a body of the
  // wrong shape.
  EXPECT_NE(cut.error().display(),
            "Vector store error: Upstash response parse error: error decoding response body");
  peer_->script("reset", Json::array({{{"status", 503}, {"body", "gone"}, {"truncate", 1}}}));
  auto reset = run(index_->reset());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().display(),
            "Vector store error: Upstash reset HTTP 503 Service Unavailable: ");
}

// Failures to reach the peer, or to build a valid request, are Http errors rather than VectorStore
// ones.
TEST_F(UpstashTest, TransportFailuresAreHttpErrors) {
  // A port that was just free: nothing listens there.
  kolv::testing::PeerProcess gone("upstash_peer.py");
  const std::string url = gone.url();
  gone.stop();
  UpstashVectorIndex closed(url, "t", "n", testing::test_runtime().executor());
  auto r = run(closed.search(std::vector<float>{1}, 1, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  auto reset = run(closed.reset());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), ErrorKind::Http);
  // A token that would split the header is refused before anything is sent.
  UpstashVectorIndex bad(peer_->url(), "t\r\nX-Injected: 1", "n",
                         testing::test_runtime().executor());
  auto refused = run(bad.remove(id_n(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  // No request reached the peer, so the bad token was refused on the client side.
  EXPECT_TRUE(peer_->requests().empty());
}

// reset empties only its own namespace; an index on another namespace keeps its entry.
TEST_F(UpstashTest, ResetEmptiesTheNamespaceOnly) {
  auto other = peer_->index();
  ASSERT_TRUE(run(index_->insert(id_n(1), std::vector<float>{1}, memory_payload("a", "u"))));
  ASSERT_TRUE(run(other->insert(id_n(2), std::vector<float>{1}, memory_payload("b", "u"))));
  ASSERT_TRUE(run(index_->reset()));
  EXPECT_TRUE(run(index_->list(nullptr, std::nullopt))->empty());
  EXPECT_EQ(run(other->list(nullptr, std::nullopt))->size(), 1u);
}

// Only the remove request logs under this target, since reset logs nothing; the single event is at
// Debug with one url field holding the full delete url.
TEST_F(UpstashTest, EveryRequestButResetLogsItsUrlAtDebug) {
  telemetry::ScopedCapture capture;
  ASSERT_TRUE(run(index_->remove(id_n(1))));
  ASSERT_TRUE(run(index_->reset()));
  std::vector<telemetry::EventRecord> events;
  // Events of other targets are filtered out so logging elsewhere cannot change the count.
  for (auto& e : capture->events())
    if (e.target == "kolv_vector::upstash") events.push_back(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_EQ(events[0].target, "kolv_vector::upstash");
  EXPECT_EQ(events[0].message, "upstash request");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "url");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), peer_->url(ns_path("delete")));
}

}  // namespace
}  // namespace kolv::vector
