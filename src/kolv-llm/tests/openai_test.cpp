/*
 * Tests OpenAICompatibleLlm and create_llm against a shared OpenAI-style peer that is scripted per
 * request. The tests cover the exact request body and headers, URL joining, how the first-choice
 * content is picked, how unreadable bodies, failed statuses and transport problems become errors,
 * header checks before sending, request logging, and concurrent calls on one client. Each helper
 * blocks on the runtime until the call ends.
 */
#include "kolv/llm/openai.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "kolv/http/request_conventions.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::llm {
namespace {

using http::testing::OpenAiPeer;
using http::testing::SharedPeerTest;
using nlohmann::json;

class OpenAICompatibleLlmTest : public SharedPeerTest<OpenAICompatibleLlmTest> {
 protected:
  // A fresh config per call, pointed at the peer with a given base path and fixed key and model.
  config::LlmConfig config(std::string base_path = "/v1") const {
    config::LlmConfig c;
    c.base_url = peer_->url(base_path);
    c.api_key = "sk-test";
    c.model = "gpt-test";
    return c;
  }

  // messages is passed as a span, so the vector must outlive the blocking call, which it does
  // here.
  Result<LlmResponse> chat(OpenAICompatibleLlm& llm, const std::vector<LlmMessage>& messages,
                           const ResponseFormat* format = nullptr) {
    return runtime::block_on(*rt_, llm.chat_completion(messages, format));
  }
  Result<LlmResponse> chat(const config::LlmConfig& c) {
    OpenAICompatibleLlm llm(c, rt_->executor());
    return chat(llm, {LlmMessage::user("hi")});
  }
  // The error of a call answered with `reply`.
  std::string error_for(const json& reply) {
    // The peer answers the next chat request with reply; the helper turns a success into text so
    // that a mismatch still prints something readable.
    peer_->script_one("/v1/chat/completions", reply);
    auto result = chat(config());
    if (result) return "no error, content " + result->content;
    return result.error().display();
  }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
};

TEST_F(OpenAICompatibleLlmTest, SendsTheMessagesInOrderWithTheConfiguredSettings) {
  auto c = config();
  // 0.7f prints as 0.7 in the body, not as the longer float expansion.
  c.temperature = 0.7f;
  c.max_tokens = 256;
  OpenAICompatibleLlm llm(c, rt_->executor());
  peer_->script_one("/v1/chat/completions", {{"content", "the answer"}});
  auto reply = chat(llm, {LlmMessage::system("be brief"), LlmMessage::user("say \"hi\"\n")});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->content, "the answer");

  const json request = peer_->requests().at(0);
  EXPECT_EQ(request["path"], "/v1/chat/completions");
  // The quote and newline in the user content appear escaped, and the key order is model,
  // messages, temperature, max_tokens.
  EXPECT_EQ(request["body"],
            R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"say \"hi\"\n"}],"temperature":0.7,"max_tokens":256})");
  EXPECT_EQ(OpenAiPeer::header(request, "Authorization"), "Bearer sk-test");
  EXPECT_EQ(OpenAiPeer::header(request, "Content-Type"), "application/json");
}

TEST_F(OpenAICompatibleLlmTest, AJsonFormatAddsTheFifthKey) {
  OpenAICompatibleLlm llm(config(), rt_->executor());
  const ResponseFormat format = ResponseFormat::json();
  ASSERT_TRUE(chat(llm, {LlmMessage::user("facts?")}, &format));
  // Untouched settings appear as 0.0 and 1000 after the response_format key is added.
  EXPECT_EQ(peer_->requests().at(0)["body"],
            R"({"model":"gpt-test","messages":[{"role":"user","content":"facts?"}],)"
            R"("temperature":0.0,"max_tokens":1000,"response_format":{"type":"json_object"}})");
}

TEST_F(OpenAICompatibleLlmTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  // One, two or no trailing slashes all lead to the same path.
  for (std::string base : {"/v1", "/v1/", "/v1//"}) {
    peer_->reset();
    ASSERT_TRUE(chat(config(base))) << base;
    EXPECT_EQ(peer_->requests().at(0)["path"], "/v1/chat/completions") << base;
  }
}

// No key is not refused: the header is still sent, with an empty token after the space.
TEST_F(OpenAICompatibleLlmTest, AnEmptyApiKeyStillSendsTheBearerWord) {
  auto c = config();
  c.api_key = "";
  ASSERT_TRUE(chat(c));
  EXPECT_EQ(OpenAiPeer::header(peer_->requests().at(0), "Authorization"), "Bearer ");
}

TEST_F(OpenAICompatibleLlmTest, TheContentIsTheFirstChoiceOrEmpty) {
  struct Case {
    json reply;
    std::string content;
  };
  // Empty choices, an empty message and a null content all give ""; with two choices only the
  // first is used, and unknown keys are ignored.
  const Case cases[] = {
      {{{"choices", json::array()}}, ""},
      {{{"choices", {{{"message", json::object()}}}}}, ""},
      {{{"choices", {{{"message", {{"content", nullptr}}}}}}}, ""},
      {{{"id", "x"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "first"}}}},
          {{"message", {{"content", "second"}}}}}}},
       "first"},
  };
  for (const Case& c : cases) {
    peer_->script_one("/v1/chat/completions", {{"json", c.reply}});
    auto reply = chat(config());
    ASSERT_TRUE(reply) << c.reply.dump() << ": " << reply.error().display();
    EXPECT_EQ(reply->content, c.content) << c.reply.dump();
  }
}

TEST_F(OpenAICompatibleLlmTest, UnreadableSuccessBodiesAreHttpErrors) {
  struct Case {
    json reply;
    std::string error;
  };
  // Positions are 1-based columns; in the duplicate case the second "choices" key spans columns 15
  // to 23, and in the trailing case x sits at column 15, right after the closing brace at 14.
  const Case cases[] = {
      {{{"json", json::object()}},
       "HTTP error: error decoding response body: missing field `choices` at line 1 column 2"},
      {{{"body", "not json"}},
       "HTTP error: error decoding response body: expected ident at line 1 column 2"},
      {{{"body", R"({"choices":[],"choices":[]})"}},
       "HTTP error: error decoding response body: duplicate field `choices` at line 1 column 23"},
      {{{"json", {{"choices", {{{"message", {{"content", 5}}}}}}}}},
       "HTTP error: error decoding response body: invalid type: integer `5`, expected a string at "
       "line 1 column 35"},
      {{{"json", {{"choices", {json::object()}}}}},
       "HTTP error: error decoding response body: missing field `message` at line 1 column 14"},
      {{{"body", R"({"choices":[]}x)"}},
       "HTTP error: error decoding response body: trailing characters at line 1 column 15"},
      {{{"body", "0123456789"}, {"truncate", 3}},
       "HTTP error: error reading response body: transfer closed with 7 bytes remaining to read"},
  };
  // Truncating a 10-byte body after 3 bytes leaves 7 unsent, so this is a reading error, not a
  // decoding error.
  for (const Case& c : cases) EXPECT_EQ(error_for(c.reply), c.error) << c.reply.dump();
}

TEST_F(OpenAICompatibleLlmTest, FailedStatusesCarryTheStatusAndTheBodyText) {
  struct Case {
    json reply;
    std::string error;
  };
  // A failed status keeps the body text, decoded lossily. In the truncated 503 case the expected
  // text after the status is empty.
  const Case cases[] = {
      {{{"status", 500}, {"body", "oops"}}, "LLM error: HTTP 500 Internal Server Error: oops"},
      {{{"status", 404}, {"json", {{"error", "no model"}}}},
       R"(LLM error: HTTP 404 Not Found: {"error":"no model"})"},
      {{{"status", 401}, {"body", ""}}, "LLM error: HTTP 401 Unauthorized: "},
      // "a", an invalid byte, "b"
      {{{"status", 400}, {"body_b64", "Yf9i"}},
       "LLM error: HTTP 400 Bad Request: a\xEF\xBF\xBD"
       "b"},
      {{{"status", 503}, {"body", "0123456789"}, {"truncate", 2}},
       "LLM error: HTTP 503 Service Unavailable: "},
  };
  for (const Case& c : cases) EXPECT_EQ(error_for(c.reply), c.error) << c.reply.dump();
}

TEST_F(OpenAICompatibleLlmTest, TransportFailuresAreHttpErrors) {
  auto c = config();
  // A closed port makes the connect fail; the message shows the URL after the trailing slash of
  // "/v1/" was dropped.
  const int port = http::testing::closed_port();
  c.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/";
  auto reply = chat(c);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Http);
  EXPECT_EQ(reply.error().display(),
            "HTTP error: error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                "/v1/chat/completions): Failed to connect to 127.0.0.1 port " +
                std::to_string(port) + ": Couldn't connect to server");

  // A base without a scheme is joined as it is and then rejected as an invalid URL.
  c.base_url = "no scheme";
  EXPECT_EQ(chat(c).error().display(),
            "HTTP error: invalid URL (no scheme/chat/completions): Bad scheme");
}

TEST_F(OpenAICompatibleLlmTest, AnApiKeyWithALineBreakIsRefusedBeforeSending) {
  auto c = config();
  c.api_key = "sk-test\r\nX-Injected: yes";
  auto reply = chat(c);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(),
            "HTTP error: invalid value for header Authorization: contains CR or LF");
  // The header check happens before any connection, so the peer sees nothing.
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(OpenAICompatibleLlmTest, LogsTheRequestAtDebug) {
  telemetry::ScopedCapture capture;
  // The base "/v1/" is logged as the joined URL without a doubled slash.
  ASSERT_TRUE(chat(config("/v1/")));
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_EQ(events[0].target, "kolv_llm::openai");
  EXPECT_EQ(events[0].message, "sending chat completion request");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "url");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), peer_->url("/v1/chat/completions"));
  EXPECT_EQ(events[0].fields[1].name, "model");
  EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "gpt-test");
}

TEST_F(OpenAICompatibleLlmTest, OneClientServesConcurrentCalls) {
  OpenAICompatibleLlm llm(config(), rt_->executor());
  // Each call is scripted with its own tag, so a reply can only reach the call whose body holds
  // that tag.
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    // The closing quote matters: the encoded content of call 1 is followed by a quote, while calls
    // 10 to 19 continue with a digit, so call-1 with a quote never matches them.
    const std::string tag = "call-" + std::to_string(i) + "\"";
    peer_->script_one("/v1/chat/completions", {{"match", tag}, {"content", "reply to " + tag}});
  }
  // The message vectors live outside the loop because each chat_completion holds a span over them
  // until its future completes.
  std::vector<std::vector<LlmMessage>> messages(kCalls);
  std::vector<std::future<Result<LlmResponse>>> pending;
  for (int i = 0; i < kCalls; ++i) {
    messages[i] = {LlmMessage::user("call-" + std::to_string(i))};
    // Each call starts on its own strand, so all 24 run at the same time on the one client.
    pending.push_back(asio::co_spawn(rt_->make_strand(), llm.chat_completion(messages[i], nullptr),
                                     asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto reply = pending[i].get();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->content, "reply to call-" + std::to_string(i) + "\"");
  }
}

TEST(CreateLlm, AcceptsTheFiveProviderWordsExactly) {
  auto rt = http::testing::start_runtime(1);
  // Every listed provider word must yield the OpenAI-compatible client.
  for (const std::string_view provider : http::kOpenAICompatibleProviders) {
    const std::string word(provider);
    config::LlmConfig c;
    c.provider = word;
    c.model = "m-" + word;
    auto llm = create_llm(c, rt->executor());
    ASSERT_TRUE(llm) << word;
    // The dynamic cast checks the concrete type, and the model check shows the config reached it
    // unchanged.
    auto* concrete = dynamic_cast<OpenAICompatibleLlm*>(llm->get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_EQ(concrete->config().model, "m-" + word);
  }
  // Case, spaces, empty and unknown words all fail, and the message ends with the word itself.
  for (std::string word : {"OpenAI", "", " openai", "openai ", "anthropic"}) {
    config::LlmConfig c;
    c.provider = word;
    auto llm = create_llm(c, rt->executor());
    ASSERT_FALSE(llm) << word;
    EXPECT_EQ(llm.error().display(), "Configuration error: unknown LLM provider: " + word);
  }
}

// The factory helpers set the role words and move the content in.
TEST(LlmMessage, Constructors) {
  const LlmMessage system = LlmMessage::system("rules");
  EXPECT_EQ(system.role, "system");
  EXPECT_EQ(system.content, "rules");
  std::string owned = "question";
  const LlmMessage user = LlmMessage::user(std::move(owned));
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "question");
  EXPECT_EQ(ResponseFormat::json().type, "json_object");
}

}  // namespace
}  // namespace kolv::llm
