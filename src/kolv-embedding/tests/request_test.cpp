// Further cases of the embedding client: request shapes across settings, reply records with
// unknown or doubled keys, failed statuses, concurrent calls, and clients made by the factory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "kolv/http/request_conventions.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "openai.hpp"

namespace kolv::embedding {
namespace {

using http::testing::OpenAiPeer;
using http::testing::SharedPeerTest;
using nlohmann::json;
using Vectors = std::vector<std::vector<float>>;

// Uses the same peer setup as the basic client tests, with its own key and model so the two
// suites' requests are told apart by body and header.
class EmbeddingRequestTest : public SharedPeerTest<EmbeddingRequestTest> {
 protected:
  // Leaves dims at its default; the cases in RequestShapeFollowsTheConfiguration set dims
  // themselves to show it never reaches the body.
  config::EmbeddingConfig config(std::string base_path = "/v1") const {
    config::EmbeddingConfig c;
    c.base_url = peer_->url(base_path);
    c.api_key = "sk-embed";
    c.model = "embed-test";
    return c;
  }
  // Takes any EmbeddingClient so that clients made by create_embedding can be driven the same way
  // as directly built ones.
  Result<Vectors> embed(EmbeddingClient& client, const std::vector<std::string>& texts) {
    return runtime::block_on(*rt_, client.embed(texts));
  }
  // Builds a fresh client and runs it to completion, so each call sees only its own config.
  Result<Vectors> embed(const config::EmbeddingConfig& c, const std::vector<std::string>& texts) {
    OpenAICompatibleEmbedding client(c, rt_->executor());
    return embed(client, texts);
  }
  // The outcome of embedding "a", "b" when the peer answers with `reply`.
  Result<Vectors> answered_with(const json& reply) {
    peer_->script_one("/v1/embeddings", reply);
    return embed(config(), {"a", "b"});
  }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

// Each case resets the peer so that requests() holds exactly that case's request. Dims vary from 1
// to 3072 while no body contains them. Base "/" loses its only slash and gives "/embeddings". In
// the third case the tab is escaped as \t, the empty text stays as "", and the UTF-8 text is sent
// raw.
TEST_F(EmbeddingRequestTest, RequestShapeFollowsTheConfiguration) {
  struct Case {
    std::string base_path;
    std::string api_key;
    std::size_t dims;
    std::vector<std::string> texts;
    std::string path;
    std::string auth;
    std::string body;
  };
  const Case cases[] = {
      {"/v1",
       "sk-embed",
       3072,
       {},
       "/v1/embeddings",
       "Bearer sk-embed",
       R"({"model":"embed-test","input":[]})"},
      // An empty key still sends the word and a blank.
      {"/v1/",
       "",
       1536,
       {"x"},
       "/v1/embeddings",
       "Bearer ",
       R"({"model":"embed-test","input":["x"]})"},
      {"/v1///",
       "k",
       8,
       {"caf\xC3\xA9", "", "tab\there"},
       "/v1/embeddings",
       "Bearer k",
       "{\"model\":\"embed-test\",\"input\":[\"caf\xC3\xA9\",\"\",\"tab\\there\"]}"},
      {"/",
       "k",
       1,
       {"root"},
       "/embeddings",
       "Bearer k",
       R"({"model":"embed-test","input":["root"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    peer_->reset();
    auto cfg = config(c.base_path);
    cfg.api_key = c.api_key;
    cfg.dims = c.dims;
    auto vectors = embed(cfg, c.texts);
    ASSERT_TRUE(vectors) << vectors.error().display();
    EXPECT_EQ(*vectors, peer_->embed(c.texts));
    const json requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], c.path);
    EXPECT_EQ(requests[0]["query"], "");
    EXPECT_EQ(requests[0]["body"], c.body);
    EXPECT_EQ(OpenAiPeer::header(requests[0], "Authorization"), c.auth);
    EXPECT_EQ(OpenAiPeer::header(requests[0], "Content-Type"), "application/json");
  }
}

// Keys other than data and embedding, such as object, usage and extra, are skipped, and a record
// without index is accepted. An empty embedding array yields an empty vector.
TEST_F(EmbeddingRequestTest, ReplyRecordsIgnoreUnknownKeysOnly) {
  auto vectors =
      answered_with({{"json",
                      {{"object", "list"},
                       {"usage", {{"prompt_tokens", 3}}},
                       {"data",
                        {{{"object", "embedding"}, {"embedding", {0.25, -1}}, {"extra", {1, 2}}},
                         {{"embedding", json::array()}}}}}}});
  ASSERT_TRUE(vectors) << vectors.error().display();
  EXPECT_EQ(*vectors, (Vectors{{0.25f, -1.0f}, {}}));

  struct Case {
    std::string body;
    std::string cause;
  };
  // Duplicate keys and wrong types are still rejected. In {"data":[],"data":[]} the second "data"
  // key ends at column 17, where the duplicate is reported.
  const Case cases[] = {
      {R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 17"},
      {R"({"data":[{"embedding":[1],"embedding":[2]}]})",
       "duplicate field `embedding` at line 1 column 37"},
      {R"({"data":[{"embedding":null}]})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto failed = answered_with({{"body", c.body}});
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Http);
    EXPECT_EQ(failed.error().display(), "HTTP error: error decoding response body: " + c.cause);
  }
}

// Under a failed status the body is never decoded as vectors. The whole body becomes the detail,
// and a body that cannot be read whole becomes empty text after the colon.
TEST_F(EmbeddingRequestTest, FailedStatusesKeepTheirWholeBody) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", "oops"}},
       "Embedding error: HTTP 500 Internal Server Error: oops"},
      // A body that reads as vectors is still an error under a failed status.
      {{{"status", 404}, {"json", {{"data", json::array()}}}},
       R"(Embedding error: HTTP 404 Not Found: {"data":[]})"},
      // "ok", a lone continuation byte, a three-byte sequence cut short.
      {{{"status", 400}, {"body_b64", "b2uA4oI="}},
       "Embedding error: HTTP 400 Bad Request: ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A body that cannot be read whole is the empty text.
      {{{"status", 503}, {"body", "0123456789"}, {"truncate", 2}},
       "Embedding error: HTTP 503 Service Unavailable: "},
  };
  for (const Case& c : cases) {
    auto vectors = answered_with(c.reply);
    ASSERT_FALSE(vectors) << c.reply.dump();
    EXPECT_EQ(vectors.error().kind(), ErrorKind::Embedding) << c.reply.dump();
    EXPECT_EQ(vectors.error().display(), c.error) << c.reply.dump();
  }
}

// Sixteen calls share one client, each spawned on its own strand and collected as a future. embed
// receives only a view of its texts, so each call's texts stay in the pre-sized outer vector until
// its future is read.
TEST_F(EmbeddingRequestTest, OneClientServesConcurrentCalls) {
  OpenAICompatibleEmbedding client(config(), rt_->executor());
  constexpr int kCalls = 16;
  std::vector<std::vector<std::string>> texts(kCalls);
  std::vector<std::future<Result<Vectors>>> pending;
  for (int i = 0; i < kCalls; ++i) {
    texts[i] = {"text number " + std::to_string(i), "shared words"};
    pending.push_back(asio::co_spawn(rt_->make_strand(), client.embed(texts[i]), asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto vectors = pending[i].get();
    ASSERT_TRUE(vectors) << vectors.error().display();
    // Each call gets the vectors of its own texts, so replies are not crossed between concurrent
    // requests.
    EXPECT_EQ(*vectors, peer_->embed(texts[i])) << "call " << i;
  }
  EXPECT_EQ(peer_->requests().size(), static_cast<std::size_t>(kCalls));
}

// Each provider gets a distinct base URL, key and model, so a request sent with another provider's
// settings would fail the path, body or header check. The factory also keeps dims and cache_dir in
// the client's config, even though neither appears in the request.
TEST_F(EmbeddingRequestTest, FactoryClientsUseTheirOwnSettings) {
  for (const std::string_view provider : http::kOpenAICompatibleProviders) {
    const std::string word(provider);
    SCOPED_TRACE(word);
    peer_->reset();
    config::EmbeddingConfig c;
    c.provider = word;
    // The trailing slash is dropped, so the path becomes "/<word>/embeddings".
    c.base_url = peer_->url("/" + word + "/");
    c.api_key = "key-" + word;
    c.model = "model-" + word;
    c.dims = 3;
    c.cache_dir = "/tmp/cache";
    auto client = create_embedding(c, rt_->executor());
    ASSERT_TRUE(client) << client.error().display();
    auto* concrete = dynamic_cast<OpenAICompatibleEmbedding*>(client->get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_EQ(concrete->config().provider, word);
    EXPECT_EQ(concrete->config().dims, 3u);
    EXPECT_EQ(concrete->config().cache_dir, "/tmp/cache");

    const std::vector<std::string> texts = {"hello"};
    auto vectors = embed(**client, texts);
    ASSERT_TRUE(vectors) << vectors.error().display();
    EXPECT_EQ(*vectors, peer_->embed(texts));
    const auto request = peer_->requests().at(0);
    EXPECT_EQ(request["path"], "/" + word + "/embeddings");
    EXPECT_EQ(request["body"], R"({"model":"model-)" + word + R"(","input":["hello"]})");
    EXPECT_EQ(OpenAiPeer::header(request, "Authorization"), "Bearer key-" + word);
  }
}

// Surrounding spaces, case changes and other provider names are all Config errors, and each
// message repeats the word as given, spaces included.
TEST(CreateEmbeddingWords, NearMissesAreUnknown) {
  auto rt = http::testing::start_runtime(1);
  for (std::string word :
       {" openai", "ollama ", "OLLAMA", "vLLM", "LMStudio", "DeepSeek", "cohere"}) {
    config::EmbeddingConfig cfg;
    cfg.provider = word;
    auto client = create_embedding(cfg, rt->executor());
    ASSERT_FALSE(client) << word;
    EXPECT_EQ(client.error().kind(), ErrorKind::Config);
    EXPECT_EQ(client.error().display(), "Configuration error: unknown embedding provider: " + word);
  }
}

}  // namespace
}  // namespace kolv::embedding
