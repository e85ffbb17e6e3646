// Boundaries of the Cohere reranker: the fallback's logged texts, the last valid index,
// further unreadable replies, and a key that cannot go into a header.
#include "cohere.hpp"
#include "peer_fixture.hpp"

namespace kolv::reranker {
namespace {

using namespace test;
using nlohmann::json;

// Tests script the peer's reply for /v2/rerank and point a reranker at it, so the provider's
// status and body are set per case.
class CohereEdgeTest : public PeerTest {
 protected:
  // The key is a parameter so a test can pass one that a header cannot hold.
  CohereReranker make(std::string api_key = "co-key") {
    return CohereReranker(std::move(api_key), "rerank-v3.5", rt_->executor(),
                          peer_->url("/v2/rerank"));
  }
  // Vector scores out of order, so an accidental sort shows.
  const std::vector<RerankDocument> docs_ = documents({"a", "b", "c"}, {0.1f, 0.9f, 0.5f});
};

TEST_F(CohereEdgeTest, TheFallbackLogsTheStatusAndTheBodyText) {
  struct Case {
    json reply;
    std::size_t top_n;
    std::vector<Row> expected;
    std::string status;
    std::string body;
  };
  // A failed status takes the fallback, so each case expects the first top_n documents with their
  // own vector scores as both score and original score; the last case shows that top_n 0 still
  // logs the warning.
  const Case cases[] = {
      // "x", an invalid byte, "y"
      {{{"status", 502}, {"body_b64", "eP95"}},
       2,
       {{"a", 0.1f, 0.1f}, {"b", 0.9f, 0.9f}},
       "502 Bad Gateway",
       "x\xEF\xBF\xBDy"},
      // A body that breaks off is logged as the empty text.
      {{{"status", 503}, {"body", "0123456789"}, {"truncate", 3}},
       3,
       {{"a", 0.1f, 0.1f}, {"b", 0.9f, 0.9f}, {"c", 0.5f, 0.5f}},
       "503 Service Unavailable",
       ""},
      // Under a failed status a body that reads as results is not used.
      {{{"status", 404}, {"json", {{"results", {{{"index", 2}, {"relevance_score", 1}}}}}}},
       1,
       {{"a", 0.1f, 0.1f}},
       "404 Not Found",
       R"({"results":[{"index":2,"relevance_score":1}]})"},
      {{{"status", 500}, {"body", "oops"}}, 0, {}, "500 Internal Server Error", "oops"},
  };
  // One reranker serves all cases; each case scripts a fresh reply and opens a fresh capture.
  auto reranker = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    peer_->script_one("/v2/rerank", c.reply);
    telemetry::ScopedCapture capture;
    auto results = rerank(reranker, "q", docs_, c.top_n);
    ASSERT_TRUE(results) << results.error().display();
    EXPECT_EQ(rows(*results), c.expected);
    const auto warned = warnings(*capture);
    // Exactly one warning per failed call, carrying the status text and the body as received.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "kolv_reranker::cohere");
    EXPECT_EQ(warned[0].message, "Cohere rerank failed, falling back to original order");
    EXPECT_EQ(fields_of(warned[0]), (FieldList{{"status", c.status}, {"body", c.body}}));
  }
}

TEST_F(CohereEdgeTest, TheLastDocumentIsTheLastValidIndex) {
  // With three documents, index 3 is just past the end and the very large index far past it; both
  // are dropped without error, leaving index 2.
  peer_->script_one("/v2/rerank",
                    {{"json",
                      {{"results",
                        {{{"index", 3}, {"relevance_score", 0.9}},
                         {{"index", 2}, {"relevance_score", 0.2}},
                         {{"index", 18446744073709551615ull}, {"relevance_score", 0.8}}}}}}});
  auto reranker = make();
  auto results = rerank(reranker, "q", docs_, 3);
  ASSERT_TRUE(results) << results.error().display();
  // Each Row holds text, reranked score, then original score: 0.2 from the reply, 0.5 from the
  // document.
  EXPECT_EQ(rows(*results), (std::vector<Row>{{"c", 0.2f, 0.5f}}));
}

TEST_F(CohereEdgeTest, FurtherUnreadableRepliesAreParseErrors) {
  struct Case {
    std::string body;
    std::string cause;
  };
  // Each body breaks one rule of the reply reader: a required field, an integer index, a numeric
  // score, a single results key, a list for results.
  const Case cases[] = {
      {R"({"results":[{"relevance_score":0.5}]})", "missing field `index` at line 1 column 35"},
      {R"({"results":[{"index":0.5,"relevance_score":0.5}]})",
       "invalid type: floating point `0.5`, expected usize at line 1 column 24"},
      {R"({"results":[{"index":0,"relevance_score":"high"}]})",
       "invalid type: string \"high\", expected f32 at line 1 column 47"},
      {R"({"results":[],"results":[]})", "duplicate field `results` at line 1 column 23"},
      {R"({"results":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
  };
  auto reranker = make();
  for (const Case& c : cases) {
    peer_->script_one("/v2/rerank", {{"body", c.body}});
    auto results = rerank(reranker, "q", docs_, 3);
    ASSERT_FALSE(results) << c.body;
    EXPECT_EQ(results.error().kind(), ErrorKind::Reranker);
    // A Body-stage failure keeps the decoder's cause after the Cohere parse-error prefix.
    EXPECT_EQ(
        results.error().display(),
        "Reranker error: Cohere response parse error: error decoding response body: " + c.cause);
  }
}

// The header check fails before sending and comes back through the Transport stage, hence the HTTP
// error prefix rather than a parse error.
TEST_F(CohereEdgeTest, AKeyWithALineBreakIsRefusedBeforeSending) {
  auto reranker = make("co-key\r\nX-Injected: 1");
  auto results = rerank(reranker, "q", docs_, 3);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind(), ErrorKind::Reranker);
  EXPECT_EQ(results.error().display(),
            "Reranker error: Cohere HTTP error: invalid value for header Authorization: contains "
            "CR or LF");
  // No request reached the peer.
  EXPECT_TRUE(peer_->requests().empty());
}

}  // namespace
}  // namespace kolv::reranker
