/*
 * Checks how `post_provider_json` turns each kind of failure into a ProviderFailure with a stage,
 * message, status and body text, and that a 2xx reply is decoded by the given reader. Requests go
 * to the shared scripted peer or to a port with no listener. A separate test checks which stages
 * take the caller's error kind when converted to an error.
 */
#include "kolv/http/provider_request.hpp"

#include <gtest/gtest.h>

#include "kolv/http/testing/openai_peer.hpp"
#include "support.hpp"

namespace kolv::http {
namespace {

using nlohmann::json;
using testing::SharedPeerTest;
using namespace kolv::http::test;
using Stage = ProviderFailure::Stage;

// A reply body that is one JSON string.
core::ReadResult<std::string> read_text(std::string_view body) {
  // Accepts only a document that is a single JSON string. The reply `{"json", 5}` therefore fails
  // at the Body stage.
  return core::read_document(body, core::read_string);
}

class ProviderRequestTest : public SharedPeerTest<ProviderRequestTest> {
 protected:
  // Posts "{}" with bearer key "k" and JSON headers, then blocks on the runtime until the decoded
  // result or a failure arrives.
  ProviderResult<std::string> send(std::string url) {
    return runtime::block_on(*rt_, post_provider_json(client_, std::move(url),
                                                      bearer_json_headers("k"), "{}", read_text));
  }

  CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = start_runtime();
  HttpClient client_{rt_->executor()};
};

TEST_F(ProviderRequestTest, EachFailureIsSortedByItsStage) {
  struct Case {
    const char* name;
    json reply;
    Stage stage;
    std::string message;
    unsigned status;
    std::string body_text;
  };
  // Failures at the Body stage carry status 0 and empty body text. The two broken-off bodies lose
  // the same kind of way: 4 of the 12 bytes of "\"0123456789\"" arrive, leaving 8 to read. A
  // non-2xx body that broke off stays a Status failure but with empty text.
  const Case cases[] = {
      {"status outside 2xx",
       {{"status", 503}, {"body", "busy"}},
       Stage::Status,
       "HTTP 503 Service Unavailable: busy",
       503,
       "busy"},
      {"status body that is not UTF-8",
       {{"status", 400}, {"body_b64", "/w=="}},
       Stage::Status,
       "HTTP 400 Bad Request: \xEF\xBF\xBD",
       400,
       "\xEF\xBF\xBD"},
      {"status body that broke off",
       {{"status", 500}, {"body", "0123456789"}, {"truncate", 4}},
       Stage::Status,
       "HTTP 500 Internal Server Error: ",
       500,
       ""},
      {"2xx body that broke off",
       {{"status", 200}, {"body", "\"0123456789\""}, {"truncate", 4}},
       Stage::Body,
       "error reading response body: transfer closed with 8 bytes remaining to read",
       0,
       ""},
      {"2xx body the reader refuses",
       {{"json", 5}},
       Stage::Body,
       "error decoding response body: invalid type: integer `5`, expected a string at line 1 "
       "column 1",
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->script_one("/p", c.reply);
    auto reply = send(peer_->url("/p"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, c.stage);
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(reply.error().status, c.status);
    EXPECT_EQ(reply.error().body_text, c.body_text);
  }

  // A refused connection is a Transport failure. Only the message prefix is checked.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/p";
  auto refused = send(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Transport);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request for url (" + closed))
      << refused.error().message;
}

TEST_F(ProviderRequestTest, A2xxReplyIsDecodedAndTheRequestCarriesTheBearerJsonHeaders) {
  peer_->script_one("/p", {{"json", "hello"}});
  auto reply = send(peer_->url("/p"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "hello");
  const json request = peer_->requests().at(0);
  EXPECT_EQ(request.at("body"), "{}");
  EXPECT_EQ(testing::OpenAiPeer::header(request, "Authorization"), "Bearer k");
  EXPECT_EQ(testing::OpenAiPeer::header(request, "Content-Type"), "application/json");
}

// Only a Status failure takes the kind passed to `to_error` ("LLM error"). Body and Transport
// failures display as "HTTP error" whatever kind is given.
TEST(ProviderFailure, OnlyAStatusFailureTakesTheClientsKind) {
  EXPECT_EQ(ProviderFailure::status_of(Response{500, "x", {}}).to_error(&KolvError::llm).display(),
            "LLM error: HTTP 500 Internal Server Error: x");
  EXPECT_EQ(ProviderFailure::body("bad").to_error(&KolvError::llm).display(), "HTTP error: bad");
  EXPECT_EQ(ProviderFailure::transport("down").to_error(&KolvError::embedding).display(),
            "HTTP error: down");
}

}  // namespace
}  // namespace kolv::http
