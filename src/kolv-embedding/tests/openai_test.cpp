/*
 * Drives OpenAICompatibleEmbedding against a scripted OpenAI-style peer and checks both what goes
 * over the wire and what comes back. Each test builds a client from a config that points at the
 * peer, runs embed to completion on the fixture's runtime, and then reads the peer's recorded
 * requests to check path, body and headers. Unless a reply is scripted with script_one, the result
 * is compared with peer_->embed of the same texts. Error tests pin the exact display text, so a
 * change in kind prefix, wording or parser position breaks them.
 */
#include "openai.hpp"

#include <gtest/gtest.h>

#include "kolv/http/request_conventions.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::embedding {
namespace {

using http::testing::OpenAiPeer;
using http::testing::SharedPeerTest;
using nlohmann::json;
using Vectors = std::vector<std::vector<float>>;

// Builds a list reply in which each record's index equals its position; for example, two
// embeddings give records with index 0 and index 1.
json data_of(const std::vector<json>& embeddings) {
  json data = json::array();
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embeddings[i]}});
  return {{"object", "list"}, {"data", data}};
}

// The peer is shared by the tests of this fixture; the tests call peer_->reset() where they need
// an empty request log.
class OpenAICompatibleEmbeddingTest : public SharedPeerTest<OpenAICompatibleEmbeddingTest> {
 public:
  // Makes the peer's own vectors 16 values long, which is the length the first test expects back.
  static std::vector<std::string> peer_args() { return {"--dims", "16"}; }

 protected:
  // Only base_url, api_key and model are set, so dims and provider keep their defaults; base_path
  // lets tests vary the trailing slashes.
  config::EmbeddingConfig config(std::string base_path = "/v1") const {
    config::EmbeddingConfig c;
    c.base_url = peer_->url(base_path);
    c.api_key = "sk-emb";
    c.model = "emb-test";
    return c;
  }

  // A new client is made for every call and dropped once block_on returns, so no state carries
  // over between calls.
  Result<Vectors> embed(const config::EmbeddingConfig& c, const std::vector<std::string>& texts) {
    OpenAICompatibleEmbedding client(c, rt_->executor());
    return runtime::block_on(*rt_, client.embed(texts));
  }
  // Scripts the reply for "/v1/embeddings", which is the path that the default base "/v1"
  // produces; a different base would miss the script.
  Result<Vectors> embed_with_reply(const json& reply, const std::vector<std::string>& texts) {
    peer_->script_one("/v1/embeddings", reply);
    return embed(config(), texts);
  }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

// Three texts still give exactly one request, and the vectors come back in text order.
TEST_F(OpenAICompatibleEmbeddingTest, EmbedsAllTextsInOneRequest) {
  auto c = config();
  c.dims = 3072;  // never sent: the service decides the length
  const std::vector<std::string> texts = {"I like tea", "say \"hi\"", "naïve"};
  auto vectors = embed(c, texts);
  ASSERT_TRUE(vectors) << vectors.error().display();
  EXPECT_EQ(*vectors, peer_->embed(texts));
  // The length is 16, from the peer's --dims, and not the 3072 set in the config.
  EXPECT_EQ(vectors->at(0).size(), 16u);

  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[0]["body"],
            R"({"model":"emb-test","input":["I like tea","say \"hi\"","naïve"]})");
  EXPECT_EQ(OpenAiPeer::header(requests[0], "Authorization"), "Bearer sk-emb");
  EXPECT_EQ(OpenAiPeer::header(requests[0], "Content-Type"), "application/json");
}

// The client does not short-circuit on no texts: it sends an empty input array and maps the peer's
// empty data to an empty result.
TEST_F(OpenAICompatibleEmbeddingTest, AnEmptyListStillMakesARequest) {
  auto vectors = embed(config(), {});
  ASSERT_TRUE(vectors) << vectors.error().display();
  EXPECT_TRUE(vectors->empty());
  const json requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"model":"emb-test","input":[]})");
}

// The client neither checks the vector count against the texts nor sorts by "index"; the vectors
// are kept in reply order. Numbers are narrowed to float: 16777217 is 2^24+1, which float cannot
// hold, so it becomes 16777216, and 1e-50 underflows to 0.
TEST_F(OpenAICompatibleEmbeddingTest, TheReplyIsTakenAsItComes) {
  struct Case {
    std::string what;
    json reply;
    Vectors expected;
  };
  const json reversed =
      json::parse(R"({"data":[{"index":2,"embedding":[3.0]},{"index":1,"embedding":[2.0]},)"
                  R"({"index":0,"embedding":[1.0]}]})");
  const std::vector<Case> cases = {
      {"no vectors for three texts", json::parse(R"({"data":[]})"), Vectors{}},
      {"fewer vectors than texts", data_of({json::array({1.0, 2.0})}), Vectors{{1.0f, 2.0f}}},
      {"reply order, not index order", reversed, Vectors{{3.0f}, {2.0f}, {1.0f}}},
      {"numbers rounded to floats", data_of({json::array({0.1, 1e-50, 16777217, -2, 0})}),
       Vectors{{0.1f, 0.0f, 16777216.0f, -2.0f, 0.0f}}},
      {"more vectors than texts",
       data_of({json::array({1}), json::array({2}), json::array({3}), json::array({4})}),
       Vectors{{1.0f}, {2.0f}, {3.0f}, {4.0f}}},
  };
  for (const Case& c : cases) {
    // The peer gets three texts in every case, so the counts in the case names are relative to
    // those three.
    auto vectors = embed_with_reply({{"json", c.reply}}, {"a", "b", "c"});
    ASSERT_TRUE(vectors) << c.what << ": " << vectors.error().display();
    EXPECT_EQ(*vectors, c.expected) << c.what;
  }
}

// A 2xx reply that cannot be decoded or read whole is an Http error, not an Embedding error. In
// {"data":[{"index":0}]} the closing brace of the record is column 20, which is where the missing
// `embedding` is reported. An empty body fails at column 0.
TEST_F(OpenAICompatibleEmbeddingTest, UnreadableSuccessBodiesAreHttpErrors) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {{{"json", {{"data", {{{"index", 0}}}}}}},
       "HTTP error: error decoding response body: missing field `embedding` at line 1 column 20"},
      {{{"json", json::object()}},
       "HTTP error: error decoding response body: missing field `data` at line 1 column 2"},
      {{{"json", {{"data", {{{"embedding", {1, "x"}}}}}}}},
       "HTTP error: error decoding response body: invalid type: string \"x\", expected f32 at "
       "line 1 column 28"},
      {{{"body", ""}},
       "HTTP error: error decoding response body: EOF while parsing a value at "
       "line 1 column 0"},
      {{{"body", "0123456789"}, {"truncate", 1}},
       "HTTP error: error reading response body: transfer closed with 9 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    auto vectors = embed_with_reply(c.reply, {"a"});
    ASSERT_FALSE(vectors) << c.reply.dump();
    EXPECT_EQ(vectors.error().kind(), ErrorKind::Http);
    EXPECT_EQ(vectors.error().display(), c.error) << c.reply.dump();
  }
}

// A non-2xx status becomes an Embedding error of the form "HTTP <code> <reason>: <body>", with the
// body given as text. The body_b64 case sends bytes that are not valid text, and the expected
// display shows how they are rendered.
TEST_F(OpenAICompatibleEmbeddingTest, FailedStatusesAreEmbeddingErrors) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 401}, {"body", "bad key"}}, "Embedding error: HTTP 401 Unauthorized: bad key"},
      {{{"status", 429}, {"json", {{"error", "slow down"}}}},
       R"(Embedding error: HTTP 429 Too Many Requests: {"error":"slow down"})"},
      {{{"status", 502}, {"body_b64", "/w=="}},
       "Embedding error: HTTP 502 Bad Gateway: \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto vectors = embed_with_reply(c.reply, {"a"});
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().display(), c.error);
  }
}

// Any run of trailing slashes is dropped before "/embeddings" is appended; for example, "/v1///"
// gives "/v1/embeddings".
TEST_F(OpenAICompatibleEmbeddingTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  for (std::string base : {"/v1", "/v1/", "/v1///"}) {
    peer_->reset();
    ASSERT_TRUE(embed(config(base), {"x"})) << base;
    EXPECT_EQ(peer_->requests().at(0)["path"], "/v1/embeddings") << base;
  }
}

// Because the base URL has no path, the request URL is just "/embeddings". The connection failure
// is an Http error that names the full URL.
TEST_F(OpenAICompatibleEmbeddingTest, TransportFailuresAreHttpErrors) {
  auto c = config();
  const std::string port = std::to_string(http::testing::closed_port());
  c.base_url = "http://127.0.0.1:" + port;
  auto vectors = embed(c, {"a"});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(vectors.error().display(),
            "HTTP error: error sending request for url (http://127.0.0.1:" + port +
                "/embeddings): Failed to connect to 127.0.0.1 port " + port +
                ": Couldn't connect to server");
}

// One debug event is logged per call, with fields in the fixed order url, model, count. Count is
// the number of texts as uint64, which is 2 here.
TEST_F(OpenAICompatibleEmbeddingTest, LogsTheRequestAtDebug) {
  telemetry::ScopedCapture capture;
  ASSERT_TRUE(embed(config(), {"a", "b"}));
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_EQ(events[0].target, "kolv_embedding::openai");
  EXPECT_EQ(events[0].message, "sending embedding request");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].name, "url");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), peer_->url("/v1/embeddings"));
  EXPECT_EQ(events[0].fields[1].name, "model");
  EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "emb-test");
  EXPECT_EQ(events[0].fields[2].name, "count");
  EXPECT_EQ(std::get<std::uint64_t>(events[0].fields[2].value), 2u);
}

// Every word in kOpenAICompatibleProviders yields an OpenAICompatibleEmbedding that keeps the
// given config. "local" gets its own Configuration error. Matching is exact and case-sensitive, so
// "OpenAI" and "Local" are unknown.
TEST(CreateEmbedding, ProviderWords) {
  auto rt = http::testing::start_runtime(1);
  for (const std::string_view provider : http::kOpenAICompatibleProviders) {
    const std::string word(provider);
    config::EmbeddingConfig c;
    c.provider = word;
    c.model = "e-" + word;
    auto client = create_embedding(c, rt->executor());
    ASSERT_TRUE(client) << word;
    auto* concrete = dynamic_cast<OpenAICompatibleEmbedding*>(client->get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_EQ(concrete->config().model, "e-" + word);
  }
  config::EmbeddingConfig local;
  local.provider = "local";
  EXPECT_EQ(create_embedding(local, rt->executor()).error().display(),
            "Configuration error: embedding provider local needs the optional local-embedding "
            "feature, which this build does not include");
  for (std::string word : {"", "OpenAI", "Local", "huggingface"}) {
    config::EmbeddingConfig c;
    c.provider = word;
    EXPECT_EQ(create_embedding(c, rt->executor()).error().display(),
              "Configuration error: unknown embedding provider: " + word);
  }
}

}  // namespace
}  // namespace kolv::embedding
