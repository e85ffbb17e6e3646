// The three extraction calls against the scripted peer: messages, request body, events,
// conversion of the reply, and failures passed on unchanged.
#include "extraction.hpp"

#include <gtest/gtest.h>

#include "kolv/graph/prompts.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::graph {
namespace {

using nlohmann::json;

// The path the peer is scripted on; the client's base URL is the peer's /v1, so its chat requests
// are expected to arrive here.
constexpr const char* kChat = "/v1/chat/completions";

// Each test gets a fresh runtime and an LLM client pointed at the shared scripted peer; members
// are built in order, so rt_ exists before SetUp asks it for an executor.
class ExtractionTest : public http::testing::SharedPeerTest<ExtractionTest> {
 protected:
  void SetUp() override {
    SharedPeerTest::SetUp();
    config::LlmConfig c;
    c.base_url = peer_->url("/v1");
    c.api_key = "sk-test";
    c.model = "graph-model";
    // create_llm gives a result; the fixture takes its value directly, so every test runs against
    // this one client named graph-model.
    llm_ = *llm::create_llm(c, rt_->executor());
  }

  template <class T>
  Result<T> run(Task<T> task) {
    // Drives the task to its end on rt_ and hands back its Result, so each test reads success or
    // failure like a plain call.
    return runtime::block_on(*rt_, std::move(task));
  }

  // The body the chat client sends for one system and one user message.
  static std::string body(const std::string& system, const std::string& user) {
    return R"({"model":"graph-model","messages":[{"role":"system","content":)" +
           json(system).dump() + R"(},{"role":"user","content":)" + json(user).dump() +
           R"(}],"temperature":0.0,"max_tokens":1000,"response_format":{"type":"json_object"}})";
  }

  // The events of the extraction functions, without the client's own.
  static std::vector<telemetry::EventRecord> extraction_events(
      const telemetry::ScopedCapture& capture) {
    std::vector<telemetry::EventRecord> out;
    for (auto& e : capture->events()) {
      // Only this target is kept, so the chat client's own events never change the counts these
      // tests check.
      if (e.target == "kolv_graph::extraction") out.push_back(e);
    }
    return out;
  }

  // The peer records requests in arrival order; the last one is the request of the call that just
  // ran.
  std::string last_body() { return peer_->requests().back().at("body").get<std::string>(); }

  http::testing::CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
  std::shared_ptr<llm::LlmClient> llm_;
};

TEST_F(ExtractionTest, EntitiesUseTheDefaultOrTheCustomPromptAndTheBareText) {
  telemetry::ScopedCapture capture;
  peer_->script(kChat, json::array({
                           {{"content", R"({"entities": [{"entity": " Ann ", "entity_type": "P"},
                                        {"entity": "Ann", "entity_type": "P"}]})"}},
                           {{"content", "{}"}},
                           {{"content", "{}"}},
                       }));
  // The final argument becomes the parent of the reply event, checked below as 7.
  auto found = run(extract_entities(*llm_, "I met Ann\n", std::nullopt, 7));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  // The reply's name is kept exactly, spaces included, and the second "Ann" is not merged with the
  // first: two entities come back.
  EXPECT_EQ((*found)[0].name, " Ann ");
  EXPECT_EQ((*found)[0].entity_type, "P");
  EXPECT_FALSE((*found)[0].embedding.has_value());
  // Fields the reply never carries stay unset: no embedding, no creation time and a mention count
  // of 0.
  EXPECT_FALSE((*found)[0].created_at.has_value());
  EXPECT_EQ((*found)[0].mentions, 0u);
  EXPECT_EQ(last_body(), body(std::string(ENTITY_EXTRACTION_PROMPT), "I met Ann\n"));

  const auto events = extraction_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].parent, 7u);
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_EQ(events[0].target, "kolv_graph::extraction");
  EXPECT_EQ(events[0].message, "entity extraction response");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "raw");

  // A given prompt replaces the default as the system message; even an empty string counts as
  // given, as the next call shows.
  found = run(extract_entities(*llm_, "t", std::string("Custom."), 0));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(last_body(), body("Custom.", "t"));
  found = run(extract_entities(*llm_, "t", std::string(), 0));
  ASSERT_TRUE(found);
  EXPECT_EQ(last_body(), body("", "t"));
}

TEST_F(ExtractionTest, RelationsAndDeletionsFillTheirUserMessages) {
  telemetry::ScopedCapture capture;
  peer_->script(kChat, json::array({
                           {{"content", R"({"relations": [["A", "Knows Well", "Zed"]]})"}},
                           {{"content", "```json\n{\"deletions\": [[\"A\", \"r\", \"B\"]]}\n```"}},
                       }));
  std::vector<Entity> entities(2);
  entities[0].name = "A";
  entities[1].name = "B";
  // The user message lists the entity names joined by ", " on an Entities line, then the text on a
  // Text line.
  auto relations = run(extract_relations(*llm_, "t", entities, std::nullopt, 0));
  ASSERT_TRUE(relations) << relations.error().display();
  ASSERT_EQ(relations->size(), 1u);
  // The triple keeps the reply's case and inner space, and each extracted relation comes back
  // marked valid.
  EXPECT_EQ((*relations)[0].triple, (GraphRelation{"A", "Knows Well", "Zed"}));
  EXPECT_TRUE((*relations)[0].valid);
  EXPECT_EQ(last_body(), body(std::string(RELATION_EXTRACTION_PROMPT), "Entities: A, B\nText: t"));

  const std::vector<GraphSearchResult> existing = {{{"A", "r", "B"}, 0.9f},
                                                   {{"C", "s", "D"}, 0.7f}};
  // The second scripted reply wraps its JSON in a fenced json block and is still read; the
  // existing memories are written one per line as source -- relationship -- destination, scores
  // left out, before a blank line and the new text.
  auto deletions = run(extract_deletions(*llm_, existing, "t", 0));
  ASSERT_TRUE(deletions) << deletions.error().display();
  EXPECT_EQ(*deletions, (std::vector<GraphRelation>{{"A", "r", "B"}}));
  EXPECT_EQ(
      last_body(),
      body(std::string(DELETION_PROMPT),
           "Here are the existing memories:\nA -- r -- B\nC -- s -- D\n\nNew Information:\nt"));

  std::vector<std::string> messages;
  for (const auto& e : extraction_events(capture)) messages.push_back(e.message);
  // Each call logs exactly one reply event, in call order.
  EXPECT_EQ(messages, (std::vector<std::string>{"relation extraction response",
                                                "deletion extraction response"}));
}

TEST_F(ExtractionTest, FailuresComeBackUnchanged) {
  telemetry::ScopedCapture capture;
  // Scripted replies are used in order: a 500 for the first call, unparseable content for the
  // second.
  peer_->script(kChat, json::array({
                           {{"status", 500}, {"body", "down"}},
                           {{"content", "not json"}},
                       }));
  auto failed = run(extract_entities(*llm_, "t", std::nullopt, 0));
  ASSERT_FALSE(failed);
  // A failed HTTP exchange comes back as an Llm error, and since no reply arrived no reply event
  // is logged.
  EXPECT_EQ(failed.error().kind(), ErrorKind::Llm);
  // No reply, no reply event.
  EXPECT_TRUE(extraction_events(capture).empty());

  // With no existing memories a request is still sent; the parse failure becomes a graph store
  // error carrying the parser message and the raw reply.
  auto unreadable = run(extract_deletions(*llm_, {}, "t", 0));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().display(),
      "Graph store error: JSON parse error: expected ident at line 1 column 2\nRaw: not json");
  // The reply event is logged before parsing, so the failed parse still leaves one event.
  EXPECT_EQ(extraction_events(capture).size(), 1u);
}

}  // namespace
}  // namespace kolv::graph
