/*
 * Checks create_reranker: which configurations it refuses and with what message, and what it
 * builds and logs for each known provider. Refused sections must log nothing; built ones log
 * exactly one Info event with provider then model. The built client is recovered with dynamic_cast
 * to read back its model, endpoint or chat settings.
 */
#include <gtest/gtest.h>

#include "cohere.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/reranker/client.hpp"
#include "kolv/telemetry/testing/capture.hpp"
#include "llm.hpp"

namespace kolv::reranker {
namespace {

// Fills the four fields of a section; nullopt leaves a setting unset.
config::RerankerConfig section(std::string provider, std::optional<std::string> model,
                               std::optional<std::string> api_key,
                               std::optional<std::string> base_url) {
  config::RerankerConfig c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.api_key = std::move(api_key);
  c.base_url = std::move(base_url);
  return c;
}

TEST(CreateReranker, RefusesIncompleteOrUnknownSections) {
  auto rt = http::testing::start_runtime(1);
  struct Case {
    config::RerankerConfig config;
    std::string error;
  };
  // Provider names match exactly, so "Cohere" and the empty string are unknown; with base_url,
  // model and key all unset, the base_url check fires first.
  const std::vector<Case> cases = {
      {section("cohere", "m", std::nullopt, "http://x"),
       "Configuration error: reranker api_key is required for Cohere"},
      {section("llm", "m", "k", std::nullopt),
       "Configuration error: reranker base_url is required for LLM reranker"},
      {section("llm", std::nullopt, "k", "http://x"),
       "Configuration error: reranker model is required for LLM reranker"},
      {section("llm", std::nullopt, std::nullopt, std::nullopt),
       "Configuration error: reranker base_url is required for LLM reranker"},
      {section("Cohere", "m", "k", "http://x"),
       "Configuration error: unknown reranker provider: Cohere"},
      {section("", "m", "k", "http://x"), "Configuration error: unknown reranker provider: "},
      {section("openai", "m", "k", "http://x"),
       "Configuration error: unknown reranker provider: openai"},
  };
  telemetry::ScopedCapture capture;
  for (const Case& c : cases) {
    auto made = create_reranker(c.config, rt->executor());
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().display(), c.error);
  }
  // No failing case logged an event.
  EXPECT_TRUE(capture->events().empty());
}

struct Logged {
  std::string message, provider, model;
};

// When no event was captured it reports the failure and returns empty fields, so the callers'
// checks fail rather than crash.
Logged only_event(const telemetry::CapturingSubscriber& sub) {
  const auto events = sub.events();
  EXPECT_EQ(events.size(), 1u);
  if (events.empty()) return {};
  const auto& e = events[0];
  EXPECT_EQ(e.level, telemetry::Level::Info);
  EXPECT_EQ(e.target, "kolv_reranker");
  EXPECT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields.at(0).name, "provider");
  EXPECT_EQ(e.fields.at(1).name, "model");
  return {e.message, std::get<std::string>(e.fields.at(0).value),
          std::get<std::string>(e.fields.at(1).value)};
}

TEST(CreateReranker, CohereDefaultsItsModelAndLogsIt) {
  auto rt = http::testing::start_runtime(1);
  // An unset model becomes the default; a set one is kept as given.
  for (auto [model, expected] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt, "rerank-v3.5"},
        {"rerank-english-v3.0", "rerank-english-v3.0"}}) {
    // A fresh capture per pass, so only_event sees just this creation's event.
    telemetry::ScopedCapture capture;
    // base_url is not used by this reranker: its endpoint is fixed.
    auto made =
        create_reranker(section("cohere", model, "co-key", "http://ignored"), rt->executor());
    ASSERT_TRUE(made) << made.error().display();
    // dynamic_cast yields null if the factory built another type, which the next assertion
    // catches.
    auto* cohere = dynamic_cast<CohereReranker*>(made->get());
    ASSERT_NE(cohere, nullptr);
    EXPECT_EQ(cohere->model(), expected);
    // The factory passes the fixed endpoint, whatever base_url says.
    EXPECT_EQ(cohere->endpoint(), kCohereRerankUrl);
    const Logged logged = only_event(*capture);
    EXPECT_EQ(logged.message, "using Cohere reranker");
    EXPECT_EQ(logged.provider, "cohere");
    EXPECT_EQ(logged.model, expected);
  }
  EXPECT_EQ(kCohereRerankUrl, "https://api.cohere.com/v2/rerank");
}

TEST(CreateReranker, LlmBuildsItsOwnChatClient) {
  auto rt = http::testing::start_runtime(1);
  telemetry::ScopedCapture capture;
  auto made = create_reranker(section("llm", "judge", std::nullopt, "http://127.0.0.1:9/v1"),
                              rt->executor());
  ASSERT_TRUE(made) << made.error().display();
  auto* llm = dynamic_cast<LlmReranker*>(made->get());
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->llm().config().base_url, "http://127.0.0.1:9/v1");
  // With no api_key in the section the chat client gets the empty string.
  EXPECT_EQ(llm->llm().config().api_key, "");
  EXPECT_EQ(llm->llm().config().model, "judge");
  const Logged logged = only_event(*capture);
  EXPECT_EQ(logged.message, "using LLM reranker");
  EXPECT_EQ(logged.provider, "llm");
  EXPECT_EQ(logged.model, "judge");
}

}  // namespace
}  // namespace kolv::reranker
