// Raw adds: every non-system message stored unchanged.
#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

// Each test gets an engine made after the fixture's own setup. The ASSERT stops the test when
// make_engine fails.
class RawAdd : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine = make_engine();
    ASSERT_TRUE(engine);
  }
  std::shared_ptr<MemoryEngine> engine;
};

// With infer false the add calls no chat model. It drops messages whose role is exactly "system",
// embeds the kept contents in one request and stores each as its own memory. Here 5 messages go in
// and 3 are kept: "B", "C" under role "System", and the empty assistant message.
TEST_F(RawAdd, StoresNonSystemMessagesWithRolesMetadataAndOneTimestamp) {
  telemetry::ScopedCapture capture;
  const std::vector<ChatMessage> messages = {
      {"system", "A"}, {"user", "B"}, {"System", "C"}, {"system", "D"}, {"assistant", ""}};
  const Json metadata = {{"topic", "food"}, {"n", {1, 2}}};
  auto added =
      run(engine->add(messages, std::string("u"), std::nullopt, std::string(""), metadata, false));
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->results.size(), 3u);
  EXPECT_TRUE(added->relations.empty());

  const std::vector<std::pair<std::string, std::string>> kept = {
      {"user", "B"}, {"System", "C"}, {"assistant", ""}};
  std::string timestamp;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& r = added->results[i];
    EXPECT_EQ(r.action, MemoryAction::Add);
    EXPECT_EQ(r.old_value, std::nullopt);
    EXPECT_EQ(r.new_value, kept[i].second);
    if (i) {
      // Ids compare in increasing order along the message order.
      EXPECT_LT(added->results[i - 1].id, r.id);  // ids follow message order
    }
    Json payload = stored_payload(*engine, r.id);
    // All kept memories share one timestamp, taken from the first payload and expected as
    // created_at and updated_at of each.
    if (i == 0) timestamp = payload.at("created_at");
    EXPECT_EQ(payload, (Json{{"text", kept[i].second},
                             {"role", kept[i].first},
                             {"user_id", "u"},
                             {"agent_id", nullptr},
                             {"run_id", ""},
                             {"created_at", timestamp},
                             {"updated_at", timestamp},
                             {"metadata", metadata}}));
    auto entry = run(index_of(*engine)->get(r.id));
    // Each stored vector equals the fixture's embedding of its own text, so vectors were paired
    // with the right messages.
    EXPECT_EQ((*entry)->vector, embedding_of(kept[i].second));
    auto rows = history_of(*engine, r.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, MemoryAction::Add);
    EXPECT_EQ(rows[0].old_value, std::nullopt);
    EXPECT_EQ(rows[0].new_value, kept[i].second);
  }

  // One embedding request for all kept contents, and no chat at all.
  auto embeds = requests_to(kEmbedPath);
  ASSERT_EQ(embeds.size(), 1u);
  EXPECT_EQ(embeds[0].at("body"), embed_body({"B", "C", ""}));
  EXPECT_TRUE(requests_to(kChatPath).empty());

  auto stored = events_named(capture, "raw memories stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].level, telemetry::Level::Info);
  // The event counts stored memories (3), while the span's msg_count counts every message given
  // (5). Optional ids are rendered as Some("...").
  EXPECT_EQ(field(stored[0], "count"), telemetry::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(field(stored[0], "infer"), telemetry::FieldValue(false));
  auto spans = spans_named(capture, "add");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(field(spans[0], "msg_count"), telemetry::FieldValue(std::uint64_t{5}));
  EXPECT_EQ(field(spans[0], "infer"), telemetry::FieldValue(false));
  EXPECT_EQ(field(spans[0], "user_id"), telemetry::FieldValue(std::string("Some(\"u\")")));
  EXPECT_EQ(field(spans[0], "run_id"), telemetry::FieldValue(std::string("Some(\"\")")));
  EXPECT_EQ(stored[0].parent, spans[0].id);
}

// Metadata is stored as given whatever its kind, including an explicit null. Only absent metadata
// leaves no key.
TEST_F(RawAdd, MetadataOfAnyKindAndNoMetadata) {
  const std::vector<ChatMessage> one = {{"user", "x"}};
  const std::optional<Json> cases[] = {std::nullopt, Json(nullptr), Json(5), Json::array({"a"})};
  for (const auto& metadata : cases) {
    auto added = run(engine->add(one, std::nullopt, std::nullopt, std::nullopt, metadata, false));
    ASSERT_TRUE(added) << added.error().display();
    Json payload = stored_payload(*engine, added->results.at(0).id);
    EXPECT_TRUE(payload.at("user_id").is_null());
    if (metadata) {
      EXPECT_EQ(payload.at("metadata"), *metadata);
    } else {
      EXPECT_FALSE(payload.contains("metadata"));
    }
  }
}

// An empty list, or one of system messages only, returns empty results without any request or
// store event.
TEST_F(RawAdd, NothingToStoreCallsNothing) {
  telemetry::ScopedCapture capture;
  for (const std::vector<ChatMessage>& messages :
       {std::vector<ChatMessage>{}, std::vector<ChatMessage>{{"system", "a"}, {"system", "b"}}}) {
    auto added = run(
        engine->add(messages, std::string("u"), std::nullopt, std::nullopt, std::nullopt, false));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->results.empty());
    EXPECT_TRUE(added->relations.empty());
  }
  EXPECT_TRUE(peer().requests().empty());
  EXPECT_TRUE(store_events(capture).empty());
}

// No deduplication: equal contents give two memories with distinct ids.
TEST_F(RawAdd, SameContentTwiceGivesTwoMemories) {
  auto added = run(engine->add({{"user", "same"}, {"user", "same"}}, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, false));
  ASSERT_TRUE(added);
  ASSERT_EQ(added->results.size(), 2u);
  EXPECT_NE(added->results[0].id, added->results[1].id);
}

// Each case calls SetUp again, so it runs against a newly made engine.
TEST_F(RawAdd, EmbeddingFailuresStoreNothing) {
  struct Case {
    const char* name;
    Json reply;
    std::string error;
  };
  const Case cases[] = {
      {"service error", Json{{"status", 503}, {"body", "busy"}},
       "Embedding error: HTTP 503 Service Unavailable: busy"},
      // Fewer vectors than messages: nothing is stored rather than some messages silently.
      {"short reply",
       Json{{"json", {{"data", Json::array({{{"embedding", Json::array({0.5, 0.5})}}})}}}},
       "Embedding error: expected one vector per text, got 1 for 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer().script_one(kEmbedPath, c.reply);
    auto added = run(engine->add({{"user", "a"}, {"user", "b"}, {"user", "c"}}, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, false));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), c.error);
    // An unfiltered get_all coming back empty shows that no memory was written before the failure.
    auto all = run(engine->get_all(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
}

}  // namespace
}  // namespace kolv::store::testing
