/*
 * Tests ask_json end to end against a shared OpenAI-style peer. The tests check the exact request
 * body with the JSON format, the single DEBUG event carrying the raw reply under the given parent
 * span, and the rule that errors come back unchanged from either the call or the reader.
 */
#include "kolv/llm/json_reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>

#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/llm/openai.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::llm {
namespace {

using http::testing::SharedPeerTest;
using nlohmann::json;

constexpr std::string_view kChat = "/v1/chat/completions";
// Target, message and field name of the reply event the tests filter on.
constexpr RawReplyEvent kEvent{"kolv_test::reply", "test reply", "raw_text"};

// A reader whose failure is its own kind and text, so the test sees it come back unchanged.
Result<int> read_number(std::string_view raw) {
  int value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The whole input must parse: "4x" stops at x, and "" fails outright, so both are errors.
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    // Graph is an unusual kind for a number reader, which lets the test see that ask_json keeps
    // the reader's own error kind.
    return fail(KolvError::graph("not a number: " + std::string(raw)));
  }
  return value;
}

class AskJsonTest : public SharedPeerTest<AskJsonTest> {
 protected:
  Result<int> ask(std::uint64_t parent) {
    const std::array<LlmMessage, 2> messages = {LlmMessage::system("rules"),
                                                LlmMessage::user("question")};
    return runtime::block_on(*rt_, ask_json(llm_, messages, parent, kEvent, &read_number));
  }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
  // Declared after rt_ so its executor exists first; the config reads the static peer_ that the
  // fixture base provides.
  OpenAICompatibleLlm llm_{config(), rt_->executor()};

 private:
  // Only base_url and model are set; the body below shows the other fields at their defaults
  // (temperature 0.0, max_tokens 1000).
  static config::LlmConfig config() {
    config::LlmConfig c;
    c.base_url = peer_->url("/v1");
    c.model = "m";
    return c;
  }
};

TEST_F(AskJsonTest, AsksForJsonLogsTheReplyAsReceivedThenReadsIt) {
  telemetry::ScopedCapture capture;
  peer_->script_one(kChat, {{"content", "42"}});
  auto value = ask(9);
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, 42);
  // The body ends with the response_format key, which ask_json_text always adds.
  EXPECT_EQ(peer_->requests().at(0)["body"],
            R"({"model":"m","messages":[{"role":"system","content":"rules"},)"
            R"({"role":"user","content":"question"}],"temperature":0.0,"max_tokens":1000,)"
            R"("response_format":{"type":"json_object"}})");

  std::vector<telemetry::EventRecord> events;
  // The capture can hold other events, such as the client's own request log, so only this target
  // is kept.
  for (auto& e : capture->events())
    if (e.target == kEvent.target) events.push_back(e);
  ASSERT_EQ(events.size(), 1u);
  // The parent passed to ask (9) reaches the event unchanged.
  EXPECT_EQ(events[0].parent, 9u);
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_EQ(events[0].message, "test reply");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "raw_text");
  EXPECT_EQ(events[0].fields[0].value, telemetry::FieldValue(std::string("42")));
}

TEST_F(AskJsonTest, ErrorsComeFromTheCallOrTheReader) {
  struct Case {
    json reply;
    std::string error;
    std::size_t events;  // a failed call has no reply to log
  };
  // Reader failures still log the reply, so events is 1; a 500 reply fails inside the call, so
  // nothing is logged.
  const Case cases[] = {
      {{{"content", "4x"}}, "Graph store error: not a number: 4x", 1},
      {{{"content", ""}}, "Graph store error: not a number: ", 1},
      {{{"status", 500}, {"body", "oops"}}, "LLM error: HTTP 500 Internal Server Error: oops", 0},
  };
  for (const Case& c : cases) {
    telemetry::ScopedCapture capture;
    peer_->script_one(kChat, c.reply);
    auto value = ask(0);
    ASSERT_FALSE(value) << c.reply.dump();
    EXPECT_EQ(value.error().display(), c.error);
    std::size_t logged = 0;
    // A bool adds as 0 or 1, so this counts the events with the reply target.
    for (auto& e : capture->events()) logged += e.target == kEvent.target;
    EXPECT_EQ(logged, c.events) << c.reply.dump();
  }
}

}  // namespace
}  // namespace kolv::llm
