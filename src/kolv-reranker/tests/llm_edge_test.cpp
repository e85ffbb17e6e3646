// Boundaries of the LLM reranker: score reading, placeholder texts inside the query and the
// document, replies without a number, and scoring one document at a time.
#include <cmath>

#include "llm.hpp"
#include "peer_fixture.hpp"

namespace kolv::reranker {
namespace {

using namespace test;
using nlohmann::json;

TEST(ScoreFromReplyEdges, WholeTextPiecesAndFallback) {
  struct Case {
    std::string reply;
    float score;
  };
  const Case cases[] = {
      {" 0.7 ", 0.7f},
      {"Score: 0.8", 0.8f},
      {"85", 1.0f},
      {"-3", 0.0f},
      {"-0", 0.0f},
      {"1/2", 1.0f},
      {"0.5.1", 0.5f},
      {"", 0.5f},
      {" \t\r\n", 0.5f},
      {".", 0.5f},
      {"3e-1", 0.3f},
      {"2.5E-1", 0.25f},
      // Inside a longer text only digits and full stops make up a number: no sign, no exponent.
      {"The score is -0.4", 0.4f},
      {"Score: 1e-1", 1.0f},
      {"1e", 1.0f},
      {"e5", 1.0f},
      // A sentence's full stop joins the number's piece, which then holds two.
      {"Score: 0.8.", 0.5f},
      {"1.2.3 then 0.6", 0.6f},
      // Decimal commas and hexadecimal floats are not numbers here.
      {"0,85", 0.0f},
      {"0x1p-2", 0.0f},
      // Unicode white space around the number: em space, next line.
      {"0.7\xE2\x80\x83", 0.7f},
      {"\xC2\x85"
       "0.3",
       0.3f},
      // A full-width digit is not an ASCII digit.
      {"\xEF\xBC\x91", 0.5f},
      // Only not-a-number gives the fallback; infinities and overflowing numbers clamp, so
      // a reply of "-inf" ranks below a genuine 0.3.
      {"NaN", 0.5f},
      {"-nan", 0.5f},
      {"inf", 1.0f},
      {"infinity", 1.0f},
      {"+INF", 1.0f},
      {"-Infinity", 0.0f},
      {"1e999", 1.0f},
      {"-1e999", 0.0f},
      {"1e-999", 0.0f},
  };
  for (const Case& c : cases) {
    const float score = score_from_reply(c.reply);
    EXPECT_FALSE(std::isnan(score)) << c.reply;
    EXPECT_EQ(score, c.score) << '"' << c.reply << '"';
  }
}

TEST(ScoringPromptEdges, TextsAreInsertedOnceAndLiterally) {
  const std::string head =
      "Rate the relevance of the following document to the query on a scale from 0.0 to 1.0.\n"
      "Respond with ONLY a single number (e.g. 0.85). No explanation.\n\n";
  struct Case {
    std::string query, document, tail;
  };
  const Case cases[] = {
      {"{query}", "d", "Query: {query}\n\nDocument: d\n\nScore:"},
      {"q", "{query}", "Query: q\n\nDocument: {query}\n\nScore:"},
      {"q", "{document}", "Query: q\n\nDocument: {document}\n\nScore:"},
      {"{document} and {document}", "x", "Query: x and x\n\nDocument: x\n\nScore:"},
      {"", "", "Query: \n\nDocument: \n\nScore:"},
      {"{} %s {0}", "{{query}}", "Query: {} %s {0}\n\nDocument: {{query}}\n\nScore:"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scoring_prompt(c.query, c.document), head + c.tail) << c.query << " / " << c.document;
}

class LlmRerankerEdgeTest : public PeerTest {
 protected:
  LlmReranker make() { return LlmReranker(peer_->url("/v1"), "k", "judge", rt_->executor()); }
};

TEST_F(LlmRerankerEdgeTest, DocumentsAreScoredOneAfterAnother) {
  const auto docs = documents({"tea", "coffee", "water", "juice"});
  auto reranker = make();
  ASSERT_TRUE(rerank(reranker, "drinks", docs, 4));
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const json body = json::parse(requests[i]["body"].get<std::string>());
    EXPECT_EQ(body["messages"][0]["content"], scoring_prompt("drinks", docs[i].text));
    // One keep-alive connection carries every call: no call started before the previous
    // reply was read.
    EXPECT_EQ(requests[i]["client"], requests[0]["client"]) << "call " << i;
  }
}

TEST_F(LlmRerankerEdgeTest, RepliesWithoutANumberScoreHalf) {
  struct Case {
    std::string what;
    json reply;
    float score;
  };
  const Case cases[] = {
      {"no choice", {{"json", {{"choices", json::array()}}}}, 0.5f},
      {"null content", {{"json", {{"choices", {{{"message", {{"content", nullptr}}}}}}}}}, 0.5f},
      {"words only", {{"content", "quite relevant"}}, 0.5f},
      {"a sign inside a sentence is a separator", {{"content", "Score: -0.4"}}, 0.4f},
  };
  auto reranker = make();
  const auto docs = documents({"tea"}, {0.25f});
  for (const Case& c : cases) {
    peer_->script_one("/v1/chat/completions", c.reply);
    telemetry::ScopedCapture capture;
    auto results = rerank(reranker, "q", docs, 1);
    ASSERT_TRUE(results) << c.what;
    EXPECT_EQ(rows(*results), (std::vector<Row>{{"tea", c.score, 0.25f}})) << c.what;
    EXPECT_TRUE(warnings(*capture).empty()) << c.what;
  }
}

TEST_F(LlmRerankerEdgeTest, EveryKindOfFailedCallIsLoggedAndScoredHalf) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {{{"json", json::object()}},
       "HTTP error: error decoding response body: missing field `choices` at line 1 column 2"},
      {{{"body", "0123456789"}, {"truncate", 4}},
       "HTTP error: error reading response body: transfer closed with 6 bytes remaining to read"},
      {{{"status", 429}, {"body", "slow down"}},
       "LLM error: HTTP 429 Too Many Requests: slow down"},
  };
  auto reranker = make();
  const auto docs = documents({"first", "second"}, {0.9f, 0.1f});
  for (const Case& c : cases) {
    // The first document's call fails; the second one scores 0.75.
    peer_->script("/v1/chat/completions", json::array({c.reply, {{"content", "0.75"}}}));
    telemetry::ScopedCapture capture;
    auto results = rerank(reranker, "q", docs, 2);
    ASSERT_TRUE(results) << c.error;
    EXPECT_EQ(rows(*results), (std::vector<Row>{{"second", 0.75f, 0.1f}, {"first", 0.5f, 0.9f}}));
    const auto warned = warnings(*capture);
    ASSERT_EQ(warned.size(), 1u) << c.error;
    EXPECT_EQ(warned[0].target, "kolv_reranker::llm");
    EXPECT_EQ(warned[0].message, "LLM rerank scoring failed, using 0.5");
    EXPECT_EQ(fields_of(warned[0]),
              (FieldList{{"doc_id", docs[0].id.to_string()}, {"error", c.error}}));
  }
}

}  // namespace
}  // namespace kolv::reranker
