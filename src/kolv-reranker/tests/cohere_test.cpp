/*
 * Drives CohereReranker against a local peer that records requests and replays scripted replies,
 * checking the request body and headers, how reply indexes map to documents, ordering and
 * truncation, the fallback on a failed status, and the error texts for unreadable replies and
 * failed connections. The fixture builds a fresh reranker for each call and blocks on the runtime
 * until the coroutine finishes, so each test reads like synchronous code. Replies are scripted one
 * at a time with script_one before the call that consumes them.
 */
#include "cohere.hpp"

#include <gtest/gtest.h>

#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/telemetry/testing/capture.hpp"
#include "support.hpp"

namespace kolv::reranker {
namespace {

using http::testing::OpenAiPeer;
using http::testing::SharedPeerTest;
using nlohmann::json;
using namespace kolv::reranker::test;
using Scored = std::vector<std::pair<std::string, float>>;

class CohereRerankerTest : public SharedPeerTest<CohereRerankerTest> {
 protected:
  // An empty endpoint means the peer's rerank path; a test passes a full URL to aim elsewhere.
  CohereReranker reranker(std::string endpoint = "") {
    if (endpoint.empty()) endpoint = peer_->url("/v2/rerank");
    return CohereReranker("co-key", "rerank-test", rt_->executor(), endpoint);
  }
  Result<std::vector<RerankResult>> rerank(const std::vector<RerankDocument>& docs,
                                           std::size_t top_n, std::string query = "query") {
    auto r = reranker();
    // block_on runs the rerank task to completion on the fixture's runtime and returns its result.
    return runtime::block_on(*rt_, r.rerank(std::move(query), docs, top_n));
  }
  Result<std::vector<RerankResult>> rerank_with_reply(const json& reply,
                                                      const std::vector<RerankDocument>& docs,
                                                      std::size_t top_n) {
    peer_->script_one("/v2/rerank", reply);
    return rerank(docs, top_n);
  }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

json results(std::initializer_list<std::pair<int, double>> pairs) {
  json out = json::array();
  for (auto [index, score] : pairs) out.push_back({{"index", index}, {"relevance_score", score}});
  // The reply carries extra id and meta fields beside results, which the reader passes over.
  return {{"id", "r-1"}, {"results", out}, {"meta", {{"billed_units", 1}}}};
}

TEST_F(CohereRerankerTest, SendsAllDocumentsInOneRequest) {
  // The quoted first text checks that the hand-built body escapes strings.
  const auto docs = documents({"tea \"green\"", "coffee", "water"});
  auto reranked = rerank_with_reply({{"json", results({{1, 0.5}})}}, docs, 2);
  ASSERT_TRUE(reranked) << reranked.error().display();

  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v2/rerank");
  // The whole body is compared byte for byte, so field order, spacing and the top_n value all
  // matter.
  EXPECT_EQ(requests[0]["body"],
            R"({"model":"rerank-test","query":"query","documents":["tea \"green\"","coffee",)"
            R"("water"],"top_n":2})");
  EXPECT_EQ(OpenAiPeer::header(requests[0], "Authorization"), "Bearer co-key");
  EXPECT_EQ(OpenAiPeer::header(requests[0], "Content-Type"), "application/json");
}

TEST_F(CohereRerankerTest, ResultsComeFromTheIndexedDocumentsBestFirst) {
  const auto docs = documents({"a", "b", "c"});
  // Index 7 is past the three documents and dropped; top_n 5 exceeds what is left, so two results
  // come back, best first.
  auto reranked = rerank_with_reply({{"json", results({{2, 0.3}, {7, 0.99}, {0, 0.8}})}}, docs, 5);
  ASSERT_TRUE(reranked) << reranked.error().display();
  EXPECT_EQ(scored(*reranked), (Scored{{"a", 0.8f}, {"c", 0.3f}}));
  // Everything but the score is the document's own.
  const RerankResult& first = reranked->at(0);
  EXPECT_EQ(first.id, docs[0].id);
  EXPECT_EQ(first.metadata, docs[0].metadata);
  EXPECT_EQ(first.original_score, docs[0].score);
  // The second result is document c, so its original score is that of docs[2].
  EXPECT_EQ(reranked->at(1).original_score, docs[2].score);
}

TEST_F(CohereRerankerTest, OrderingAndTruncation) {
  struct Case {
    std::string what;
    json reply;
    std::size_t top_n;
    Scored expected;
  };
  // Each case uses a fresh three-document list; equal scores stay in reply order because the sort
  // is stable, and a repeated index yields one result per entry.
  const std::vector<Case> cases = {
      {"cut to top_n after sorting",
       results({{0, 0.1}, {1, 0.9}, {2, 0.5}}),
       2,
       {{"b", 0.9f}, {"c", 0.5f}}},
      {"equal scores keep the reply order",
       results({{2, 0.5}, {0, 0.5}, {1, 0.5}}),
       3,
       {{"c", 0.5f}, {"a", 0.5f}, {"b", 0.5f}}},
      {"repeated indexes repeat", results({{1, 0.4}, {1, 0.6}}), 3, {{"b", 0.6f}, {"b", 0.4f}}},
      {"top_n 0 returns nothing", results({{0, 0.9}}), 0, {}},
      {"no results", results({}), 3, {}},
  };
  for (const Case& c : cases) {
    auto reranked = rerank_with_reply({{"json", c.reply}}, documents({"a", "b", "c"}), c.top_n);
    ASSERT_TRUE(reranked) << c.what << ": " << reranked.error().display();
    EXPECT_EQ(scored(*reranked), c.expected) << c.what;
  }
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), cases.size());
  // requests[3] is the top_n 0 case: the request is still sent, with top_n 0, and the empty result
  // comes from local truncation.
  EXPECT_NE(requests[3]["body"].get<std::string>().find("\"top_n\":0}"), std::string::npos);
}

TEST_F(CohereRerankerTest, NoDocumentsMeansNoRequest) {
  // Empty input returns an empty list without touching the peer.
  auto reranked = rerank({}, 3);
  ASSERT_TRUE(reranked);
  EXPECT_TRUE(reranked->empty());
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(CohereRerankerTest, AFailedStatusFallsBackToTheInputOrder) {
  telemetry::ScopedCapture capture;
  const auto docs = documents({"a", "b", "c"});
  auto reranked = rerank_with_reply({{"status", 500}, {"body", "overloaded"}}, docs, 2);
  ASSERT_TRUE(reranked) << reranked.error().display();
  ASSERT_EQ(reranked->size(), 2u);
  // In the fallback both score and original score are the document's own.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reranked->at(i).text, docs[i].text);
    EXPECT_EQ(reranked->at(i).id, docs[i].id);
    EXPECT_EQ(reranked->at(i).score, docs[i].score);
    EXPECT_EQ(reranked->at(i).original_score, docs[i].score);
  }
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, telemetry::Level::Warn);
  EXPECT_EQ(events[0].target, "kolv_reranker::cohere");
  EXPECT_EQ(events[0].message, "Cohere rerank failed, falling back to original order");
  // The fields come in order: status text first, then the body as received.
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "status");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), "500 Internal Server Error");
  EXPECT_EQ(events[0].fields[1].name, "body");
  EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "overloaded");

  // Fewer documents than top_n: all of them, in their order even when that is not by score.
  auto reversed = documents({"a", "b", "c"});
  std::reverse(reversed.begin(), reversed.end());
  // A 429 with an empty body also falls back; top_n 10 above three documents keeps all three in
  // input order.
  auto all = rerank_with_reply({{"status", 429}, {"body", ""}}, reversed, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(scored(*all), (Scored{{"c", 0.3f}, {"b", 0.2f}, {"a", 0.1f}}));
}

TEST_F(CohereRerankerTest, UnreadableRepliesAreRerankerErrors) {
  struct Case {
    json reply;
    std::string error;
  };
  // Every case fails at the Body stage, a body cut short in transfer included, so all carry the
  // parse-error prefix.
  const std::vector<Case> cases = {
      {{{"json", json::object()}},
       "Reranker error: Cohere response parse error: error decoding response body: missing field "
       "`results` at line 1 column 2"},
      {{{"json", {{"results", {{{"index", 0}}}}}}},
       "Reranker error: Cohere response parse error: error decoding response body: missing field "
       "`relevance_score` at line 1 column 23"},
      {{{"json", {{"results", {{{"index", -1}, {"relevance_score", 0.5}}}}}}},
       "Reranker error: Cohere response parse error: error decoding response body: invalid "
       "value: integer `-1`, expected usize at line 1 column 23"},
      {{{"body", "<html>"}},
       "Reranker error: Cohere response parse error: error decoding response body: expected "
       "value at line 1 column 1"},
      {{{"body", "0123456789"}, {"truncate", 5}},
       "Reranker error: Cohere response parse error: error reading response body: transfer "
       "closed with 5 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    auto reranked = rerank_with_reply(c.reply, documents({"a"}), 1);
    ASSERT_FALSE(reranked) << c.reply.dump();
    EXPECT_EQ(reranked.error().display(), c.error) << c.reply.dump();
  }
}

TEST_F(CohereRerankerTest, TransportFailuresAreRerankerErrors) {
  // A port with nothing listening makes the connection fail, a Transport-stage failure with the
  // HTTP error prefix.
  const std::string port = std::to_string(http::testing::closed_port());
  const std::string url = "http://127.0.0.1:" + port + "/v2/rerank";
  auto r = reranker(url);
  auto reranked = runtime::block_on(*rt_, r.rerank("q", documents({"a"}), 1));
  ASSERT_FALSE(reranked);
  EXPECT_EQ(reranked.error().display(),
            "Reranker error: Cohere HTTP error: error sending request for url (" + url +
                "): Failed to connect to 127.0.0.1 port " + port + ": Couldn't connect to server");
}

}  // namespace
}  // namespace kolv::reranker
