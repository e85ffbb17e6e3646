/*
 * Tests of the LLM reranker's prompt building, its reading of a score from a model's reply, and
 * whole reranks against a scripted OpenAI-compatible peer. The fixture scripts one chat reply per
 * document on the peer it inherits, builds a fresh LlmReranker for every call and blocks the test
 * thread on its rerank. Tests then read back what the peer recorded (path, body, Authorization
 * header) and what the reranker returned, including the 0.5 fallback and the single warning a
 * failed call leaves.
 */
#include "llm.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

TEST(ScoringPrompt, IsTheFixedTemplateWithQueryThenDocument) {
  EXPECT_EQ(scoring_prompt("Q", "D"),
            "Rate the relevance of the following document to the query on a scale from 0.0 to "
            "1.0.\nRespond with ONLY a single number (e.g. 0.85). No explanation.\n\nQuery: "
            "Q\n\nDocument: D\n\nScore:");
  // With the placeholders themselves as the texts, the prompt must come out at the template's
  // fixed length; any refilling of an inserted text would change the size.
  EXPECT_EQ(scoring_prompt("{query}", "{document}").size(), 194u);
  // The query goes in first, so a "{document}" inside it is filled too.
  const std::string prompt = scoring_prompt("about {document}", "tea");
  EXPECT_NE(prompt.find("\n\nQuery: about tea\n\nDocument: tea\n\nScore:"), std::string::npos);
}

// The first number in the reply is read and clamped to 0..1: "85" reads 85 and clamps to 1.0,
// "1/2" stops at the slash and reads 1, and "0.5.3" stops at the second full stop and reads 0.5.
TEST(ScoreFromReply, ReadsTheFirstNumberAndClampsIt) {
  struct Case {
    std::string reply;
    float score;
  };
  const Case cases[] = {
      {"0.85", 0.85f},
      {"  0.85 \n", 0.85f},
      {"\xC2\xA0"
       "0.25\xE3\x80\x80",
       0.25f},  // no-break space, ideographic space
      {"+0.4", 0.4f},
      {".6", 0.6f},
      {"1.", 1.0f},
      {"7e-1", 0.7f},
      {"Score: 0.7", 0.7f},
      {"0.3 or 0.9", 0.3f},
      {"85", 1.0f},
      {"-0.3", 0.0f},
      {"1/2", 1.0f},
      {"0.5.3", 0.5f},
      {"v1.2.3 scores 0.9", 0.9f},
      {"", 0.5f},
      {"no idea", 0.5f},
      {"0", 0.0f},
      {"1e-60", 0.0f},
      // Infinities and numbers beyond the float range clamp like any other number; only
      // not-a-number is no score at all and takes the fallback.
      {"NaN", 0.5f},
      {"nan", 0.5f},
      {"-inf", 0.0f},
      {"Infinity", 1.0f},
      {"1e50", 1.0f},
      {"-1e50", 0.0f},
  };
  for (const Case& c : cases) {
    const float score = score_from_reply(c.reply);
    // Checked apart from the equality below, so a NaN escaping the reader is reported as such and
    // not only as a failed comparison.
    EXPECT_FALSE(std::isnan(score)) << c.reply;
    EXPECT_FLOAT_EQ(score, c.score) << c.reply;
  }
}

class LlmRerankerTest : public SharedPeerTest<LlmRerankerTest> {
 protected:
  // Scripted chat replies, one per document, used in order.
  void replies(const std::vector<json>& replies) {
    // The peer hands these out in order, one per chat request, so the n-th document gets the n-th
    // reply.
    peer_->script("/v1/chat/completions", json(replies));
  }
  Result<std::vector<RerankResult>> rerank(const std::vector<RerankDocument>& docs,
                                           std::size_t top_n, std::string query = "what to drink",
                                           std::string api_key = "judge-key") {
    // The base URL ends in a slash, yet requests still land on "/v1/chat/completions", so the
    // slash is not doubled.
    LlmReranker reranker(peer_->url("/v1/"), std::move(api_key), "judge", rt_->executor());
    return runtime::block_on(*rt_, reranker.rerank(std::move(query), docs, top_n));
  }

  // Declared before rt_, so it is constructed before the runtime starts.
  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

TEST_F(LlmRerankerTest, AsksTheModelOnceForEachDocumentInOrder) {
  // Replies 0.2, 0.9 and 0.5 sort to coffee, water, tea; the top result must carry coffee's own
  // id, metadata and original score, not those of the first input.
  replies({{{"content", "0.2"}}, {{"content", "0.9"}}, {{"content", "0.5"}}});
  const auto docs = documents({"tea", "coffee", "water"});
  auto reranked = rerank(docs, 3);
  ASSERT_TRUE(reranked);
  EXPECT_EQ(scored(*reranked), (Scored{{"coffee", 0.9f}, {"water", 0.5f}, {"tea", 0.2f}}));
  EXPECT_EQ(reranked->at(0).id, docs[1].id);
  EXPECT_EQ(reranked->at(0).metadata, docs[1].metadata);
  EXPECT_EQ(reranked->at(0).original_score, docs[1].score);

  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // ordered_json keeps the keys in insertion order, and the body is compared as a dumped string,
    // so key order and number formatting must match exactly.
    nlohmann::ordered_json expected;
    expected["model"] = "judge";
    expected["messages"] = {
        {{"role", "user"}, {"content", scoring_prompt("what to drink", docs[i].text)}}};
    expected["temperature"] = 0.0;
    expected["max_tokens"] = 50;
    EXPECT_EQ(requests[i]["path"], "/v1/chat/completions");
    EXPECT_EQ(requests[i]["body"], expected.dump()) << "document " << i;
    EXPECT_EQ(OpenAiPeer::header(requests[i], "Authorization"), "Bearer judge-key");
  }
}

TEST_F(LlmRerankerTest, SortsStablyAndTruncates) {
  struct Case {
    std::string what;
    std::vector<std::string> scores;
    std::size_t top_n;
    Scored expected;
  };
  const std::vector<Case> cases = {
      {"best first", {"0.3", "0.9"}, 2, {{"b", 0.9f}, {"a", 0.3f}}},
      {"equal scores keep the input order",
       {"0.5", "0.7", "0.5", "0.5"},
       4,
       {{"b", 0.7f}, {"a", 0.5f}, {"c", 0.5f}, {"d", 0.5f}}},
      {"cut to top_n", {"0.1", "0.2", "0.3"}, 1, {{"c", 0.3f}}},
      {"a NaN reply is the fallback, ranked like any 0.5",
       {"nan", "0.6", "0.4"},
       3,
       {{"b", 0.6f}, {"a", 0.5f}, {"c", 0.4f}}},
      {"minus infinity ranks below a genuine low score, infinity above all",
       {"-inf", "0.3", "inf"},
       3,
       {{"c", 1.0f}, {"b", 0.3f}, {"a", 0.0f}}},
  };
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (const Case& c : cases) {
    std::vector<json> scripted;
    for (const auto& s : c.scores) scripted.push_back({{"content", s}});
    replies(scripted);
    // Only as many documents as scripted replies, so every call has a reply waiting.
    auto reranked = rerank(documents({names.begin(), names.begin() + c.scores.size()}), c.top_n);
    ASSERT_TRUE(reranked) << c.what;
    EXPECT_EQ(scored(*reranked), c.expected) << c.what;
  }
}

TEST_F(LlmRerankerTest, TopNZeroStillScoresEveryDocument) {
  // No replies are scripted, yet three requests still go out: cutting to top_n comes after every
  // document is scored.
  auto reranked = rerank(documents({"a", "b", "c"}), 0);
  ASSERT_TRUE(reranked);
  EXPECT_TRUE(reranked->empty());
  EXPECT_EQ(peer_->requests().size(), 3u);
}

TEST_F(LlmRerankerTest, NoDocumentsMeansNoRequest) {
  auto reranked = rerank({}, 5);
  ASSERT_TRUE(reranked);
  EXPECT_TRUE(reranked->empty());
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(LlmRerankerTest, AFailedCallScoresItsDocumentHalfAndGoesOn) {
  telemetry::ScopedCapture capture;
  // The middle call fails with 503; the third document is still asked, and b's 0.5 places it
  // between 0.8 and 0.2.
  replies({{{"content", "0.8"}}, {{"status", 503}, {"body", "down"}}, {{"content", "0.2"}}});
  const auto docs = documents({"a", "b", "c"});
  auto reranked = rerank(docs, 3);
  ASSERT_TRUE(reranked);
  EXPECT_EQ(scored(*reranked), (Scored{{"a", 0.8f}, {"b", 0.5f}, {"c", 0.2f}}));

  std::vector<telemetry::EventRecord> warnings;
  // Only warnings count; exactly one is expected, naming the failed document's id and the HTTP
  // error text.
  for (const auto& e : capture->events())
    if (e.level == telemetry::Level::Warn) warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kolv_reranker::llm");
  EXPECT_EQ(warnings[0].message, "LLM rerank scoring failed, using 0.5");
  ASSERT_EQ(warnings[0].fields.size(), 2u);
  EXPECT_EQ(warnings[0].fields[0].name, "doc_id");
  EXPECT_EQ(std::get<std::string>(warnings[0].fields[0].value), docs[1].id.to_string());
  EXPECT_EQ(warnings[0].fields[1].name, "error");
  EXPECT_EQ(std::get<std::string>(warnings[0].fields[1].value),
            "LLM error: HTTP 503 Service Unavailable: down");
}

TEST_F(LlmRerankerTest, AnUnreachableModelNeverFailsTheRerank) {
  // A closed port refuses the connection; both documents fall back to 0.5 and keep their input
  // order, since equal scores sort stably.
  LlmReranker reranker("http://127.0.0.1:" + std::to_string(http::testing::closed_port()), "",
                       "judge", rt_->executor());
  auto reranked = runtime::block_on(*rt_, reranker.rerank("q", documents({"a", "b"}), 2));
  ASSERT_TRUE(reranked);
  EXPECT_EQ(scored(*reranked), (Scored{{"a", 0.5f}, {"b", 0.5f}}));
}

TEST_F(LlmRerankerTest, AnEmptyApiKeySendsTheBearerWordAlone) {
  ASSERT_TRUE(rerank(documents({"a"}), 1, "q", ""));
  // An empty key is not left out; the header still goes out with the scheme word and a space.
  EXPECT_EQ(OpenAiPeer::header(peer_->requests().at(0), "Authorization"), "Bearer ");
}

TEST_F(LlmRerankerTest, ItsModelSettingsAreItsOwn) {
  LlmReranker reranker("http://example.invalid/v1", "k", "judge-model", rt_->executor());
  const auto& c = reranker.llm().config();
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.base_url, "http://example.invalid/v1");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.model, "judge-model");
  // These match the temperature and max_tokens seen in the request bodies above.
  EXPECT_EQ(c.temperature, 0.0f);
  EXPECT_EQ(c.max_tokens, 50u);
}

}  // namespace
}  // namespace kolv::reranker
