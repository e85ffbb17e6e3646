// Adds with inference: fact extraction, the update decision against stored memories and the
// ordered application of the decisions.
#include <future>

#include "clock.hpp"
#include "engine_fixture.hpp"
#include "prompts.hpp"

namespace kolv::store::testing {
namespace {

// The creation and update time of every seeded memory. Tests compare against it to see whether a
// write moved updated_at.
constexpr const char* kStoredTime = "2024-01-01T00:00:00Z";
// A single user message, so the add span reports msg_count 1 and the rendered input is one line.
const std::vector<ChatMessage> kConversation = {{"user", "I like green tea and ride a bike"}};

// SetUp resets the peer, builds a fresh engine and seeds A and B for user "u" and agent "a1".
// Tests that loop over cases call SetUp again for each case so every case starts from that state.
class InferenceAdd : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine = make_engine();
    ASSERT_TRUE(engine);
    // The fact of every case is "Likes green tea": memory A is stored under that very vector,
    // so the search ranks it first ("0") and B second ("1").
    a = seed(*engine, stored("Likes tea"), embedding_of("Likes green tea"));
    b = seed(*engine, stored("Owns a red bike"));
  }

  // The payload of a seeded memory, including a role. Tests check that UPDATE and NONE keep the
  // role, while a new memory's payload has no role key at all.
  static Json stored(const std::string& text) {
    return Json{{"text", text},
                {"user_id", "u"},
                {"agent_id", "a1"},
                {"run_id", nullptr},
                {"created_at", kStoredTime},
                {"updated_at", kStoredTime},
                {"role", "user"},
                {"metadata", {{"k", 1}}}};
  }

  // Scripts the two chats the inference branch makes, fact extraction then the update decision, in
  // that order. It then runs one add for user "u" with infer true and no run id.
  Result<AddResult> add_inferring(const std::string& facts, const std::string& decisions,
                                  OptText agent_id = std::nullopt,
                                  std::optional<Json> metadata = std::nullopt) {
    script_chat({facts, decisions});
    return run(engine->add(kConversation, std::string("u"), std::move(agent_id), std::nullopt,
                           std::move(metadata), true));
  }

  // Counts memories across all scopes. A failed get_all counts as zero.
  std::size_t stored_count() {
    auto all = run(engine->get_all(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    return all ? all->size() : 0;
  }

  // The text stored under an id, or nullopt once the entry is gone. DecisionCase uses nullopt to
  // mean the memory was deleted.
  OptText text_of(const Uuid& id) {
    auto got = run(index_of(*engine)->get(id));
    if (!got || !*got) return std::nullopt;
    return (*got)->payload.at("text").get<std::string>();
  }

  std::shared_ptr<MemoryEngine> engine;
  Uuid a, b;
};

// One fact whose vector equals A's stored vector, so the decision prompt shows A as id "0" and B
// as "1".
constexpr const char* kOneFact = R"({"facts": ["Likes green tea"]})";

// One expected entry of AddResult::results, given in reply order.
struct Change {
  MemoryAction action;
  char target;  // 'A', 'B', or 'N' for a new memory
  OptText old_value;
  OptText new_value;
};

struct DecisionCase {
  const char* name;
  std::string facts_reply;
  std::string decisions_reply;
  std::vector<Change> changes;
  OptText a_after;  // nothing: deleted
  OptText b_after;
  std::size_t count_after;
};

// Each case starts from A and B and checks four things: the result list, exactly one history row
// per change, the texts of A and B afterwards, and the total count.
TEST_F(InferenceAdd, DecisionsAreAppliedInReplyOrder) {
  const std::string update_0 =
      R"({"memory": [{"id": "0", "text": "Likes green tea", "event": "UPDATE", "old_memory": "Something else"}]})";
  // Reply ids are the shown positions "0" and "1", matched as exact strings, so "01", " 0" and ""
  // are skipped like the unshown "2". ADD ignores its id, and NONE adds no result. In "several
  // decisions in order" the count goes 2 → 3 on ADD, stays 3 through UPDATE of B and NONE, and
  // ends at 2 after DELETE of A.
  const DecisionCase cases[] = {
      {"ADD ignores the id it carries",
       kOneFact,
       R"({"memory": [{"id": "0", "text": "Drinks coffee", "event": "ADD"}]})",
       {{MemoryAction::Add, 'N', std::nullopt, "Drinks coffee"}},
       "Likes tea",
       "Owns a red bike",
       3},
      {"UPDATE records the stored text, not the one claimed",
       kOneFact,
       update_0,
       {{MemoryAction::Update, 'A', "Likes tea", "Likes green tea"}},
       "Likes green tea",
       "Owns a red bike",
       2},
      {"UPDATE without old_memory",
       kOneFact,
       R"({"memory": [{"id": "0", "text": "Likes green tea", "event": "UPDATE"}]})",
       {{MemoryAction::Update, 'A', "Likes tea", "Likes green tea"}},
       "Likes green tea",
       "Owns a red bike",
       2},
      {"DELETE records the stored text",
       kOneFact,
       R"({"memory": [{"id": "1", "text": "whatever", "event": "DELETE", "old_memory": "x"}]})",
       {{MemoryAction::Delete, 'B', "Owns a red bike", std::nullopt}},
       "Likes tea",
       std::nullopt,
       1},
      {"several decisions in order",
       kOneFact,
       R"({"memory": [
           {"id": "9", "text": "Drinks coffee", "event": "ADD"},
           {"id": "1", "text": "Owns a blue bike", "event": "UPDATE", "old_memory": "Owns a red bike"},
           {"id": "0", "text": "Likes tea", "event": "NONE"},
           {"id": "0", "text": "Likes tea", "event": "DELETE"}]})",
       {{MemoryAction::Add, 'N', std::nullopt, "Drinks coffee"},
        {MemoryAction::Update, 'B', "Owns a red bike", "Owns a blue bike"},
        {MemoryAction::Delete, 'A', "Likes tea", std::nullopt}},
       std::nullopt,
       "Owns a blue bike",
       2},
      {"unknown small ids are skipped",
       kOneFact,
       R"({"memory": [
           {"id": "2", "text": "t", "event": "UPDATE"},
           {"id": "01", "text": "t", "event": "DELETE"},
           {"id": " 0", "text": "t", "event": "NONE"},
           {"id": "", "text": "t", "event": "DELETE"}]})",
       {},
       "Likes tea",
       "Owns a red bike",
       2},
      {"fenced replies",
       "```json\n" + std::string(kOneFact) + "\n```",
       "```json\n" + update_0 + "\n```",
       {{MemoryAction::Update, 'A', "Likes tea", "Likes green tea"}},
       "Likes green tea",
       "Owns a red bike",
       2},
      {"an empty decision list",
       kOneFact,
       R"({"memory": []})",
       {},
       "Likes tea",
       "Owns a red bike",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again replaces engine, a and b, and resets the peer, so earlier cases leave no
    // memories, scripts or requests behind.
    SetUp();
    auto added = add_inferring(c.facts_reply, c.decisions_reply);
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE(added->relations.empty());
    ASSERT_EQ(added->results.size(), c.changes.size());
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      const auto& got = added->results[i];
      const auto& want = c.changes[i];
      EXPECT_EQ(got.action, want.action) << i;
      EXPECT_EQ(got.old_value, want.old_value) << i;
      EXPECT_EQ(got.new_value, want.new_value) << i;
      if (want.target == 'A') {
        EXPECT_EQ(got.id, a);
      }
      if (want.target == 'B') {
        EXPECT_EQ(got.id, b);
      }
      if (want.target == 'N') {
        EXPECT_NE(got.id, a);
        EXPECT_NE(got.id, b);
        // New memories get version-7 UUIDs.
        EXPECT_EQ(got.id.version(), 7);
        EXPECT_EQ(text_of(got.id), want.new_value);
      }
      // Every change has exactly its one history row.
      const auto rows = history_of(*engine, got.id);
      ASSERT_EQ(rows.size(), 1u) << i;
      EXPECT_EQ(rows[0].action, want.action);
      EXPECT_EQ(rows[0].old_value, want.old_value);
      EXPECT_EQ(rows[0].new_value, want.new_value);
    }
    EXPECT_EQ(text_of(a), c.a_after);
    EXPECT_EQ(text_of(b), c.b_after);
    EXPECT_EQ(stored_count(), c.count_after);
    // When nothing changes, neither seeded memory gains a history row, not even for NONE.
    if (c.changes.empty()) {
      EXPECT_TRUE(history_of(*engine, a).empty());
      EXPECT_TRUE(history_of(*engine, b).empty());
    }
  }
}

// A new memory's payload takes its user and agent ids and its metadata from the add. run_id is
// null, and one timestamp fills both time fields. There is no role key.
TEST_F(InferenceAdd, NewMemoryPayloadCarriesTheAddsIdsAndMetadata) {
  auto added = add_inferring(
      kOneFact, R"({"memory": [{"id": "0", "text": "Drinks coffee", "event": "ADD"}]})",
      std::string("a1"), Json{{"source", "chat"}});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->results.size(), 1u);
  const Uuid id = added->results[0].id;
  Json payload = stored_payload(*engine, id);
  const std::string ts = payload.at("created_at");
  EXPECT_EQ(payload, (Json{{"text", "Drinks coffee"},
                           {"user_id", "u"},
                           {"agent_id", "a1"},
                           {"run_id", nullptr},
                           {"created_at", ts},
                           {"updated_at", ts},
                           {"metadata", {{"source", "chat"}}}}));
  // 20 characters, the same length as kStoredTime.
  EXPECT_EQ(ts.size(), 20u);
  auto stored = run(index_of(*engine)->get(id));
  // The stored vector is the embedding of the decision's text, not of the fact.
  EXPECT_EQ((*stored)->vector, embedding_of("Drinks coffee"));
}

TEST_F(InferenceAdd, UpdateEditsTheStoredMemoryInsteadOfReplacingIt) {
  const std::string update =
      R"({"memory": [{"id": "0", "text": "Likes green tea", "event": "UPDATE"}]})";
  // Without metadata in the add, the stored metadata, role and creation time stay.
  ASSERT_TRUE(add_inferring(kOneFact, update));
  Json payload = stored_payload(*engine, a);
  Json want = stored("Likes green tea");
  // Apart from the text, only updated_at changes, and it moves off the seeded time.
  EXPECT_NE(payload.at("updated_at"), kStoredTime);
  want["updated_at"] = payload.at("updated_at");
  EXPECT_EQ(payload, want);
  auto entry = run(index_of(*engine)->get(a));
  EXPECT_EQ((*entry)->vector, embedding_of("Likes green tea"));

  // Metadata carried by the add replaces the stored metadata.
  SetUp();
  ASSERT_TRUE(add_inferring(kOneFact, update, std::string("a1"), Json::array({1, 2})));
  // Any JSON value replaces the metadata, here an array, while the stored role stays.
  EXPECT_EQ(stored_payload(*engine, a).at("metadata"), Json::array({1, 2}));
  EXPECT_EQ(stored_payload(*engine, a).at("role"), "user");
}

// Two NONE adds run: one with the stored agent id, one with no agent id at all. Neither rewrites
// A's payload nor writes history.
TEST_F(InferenceAdd, NoneLeavesMatchingSessionIdsAlone) {
  telemetry::ScopedCapture capture;
  const std::string none = R"({"memory": [{"id": "0", "text": "Likes tea", "event": "NONE"}]})";
  // Same agent id as stored, and an add with only a user id: nothing is written.
  ASSERT_TRUE(add_inferring(kOneFact, none, std::string("a1")));
  ASSERT_TRUE(add_inferring(kOneFact, none));
  EXPECT_EQ(stored_payload(*engine, a), stored("Likes tea"));
  EXPECT_TRUE(history_of(*engine, a).empty());
  EXPECT_TRUE(events_named(capture, "updated session IDs on NONE action").empty());
}

// The hold flag keeps the decision reply back until release(). That lets the test change A's agent
// id after the add has searched but before it applies NONE.
TEST_F(InferenceAdd, NoneRewritesSessionIdsChangedSinceTheSearch) {
  telemetry::ScopedCapture capture;
  // The decision is held until the stored agent id has changed under the running add.
  peer().script(
      kChatPath,
      Json::array(
          {Json{{"content", kOneFact}},
           Json{{"content", R"({"memory": [{"id": "0", "text": "Likes tea", "event": "NONE"}]})"},
                {"hold", true}}}));
  // The add runs on another thread because run() blocks until the task completes, and the test
  // must act while the add waits.
  auto pending = std::async(std::launch::async, [&] {
    return run(engine->add(kConversation, std::string("u"), std::string("a1"), std::nullopt,
                           std::nullopt, true));
  });
  peer().wait_for_requests(3);  // facts chat, fact embedding, decision chat
  Json moved = stored("Likes tea");
  moved["agent_id"] = "elsewhere";
  // Changes A's payload directly through the index, outside the engine, so no history row is
  // written for it.
  ASSERT_TRUE(run(index_of(*engine)->update(a, std::nullopt, moved)));
  peer().release();
  auto added = pending.get();
  ASSERT_TRUE(added) << added.error().display();
  // NONE yields no result entry even when it rewrites the session ids.
  EXPECT_TRUE(added->results.empty());

  Json payload = stored_payload(*engine, a);
  // NONE sets the stored ids back to the add's: agent "a1" and the add's missing run id, which
  // becomes null. It stamps updated_at and keeps created_at.
  EXPECT_EQ(payload.at("agent_id"), "a1");
  EXPECT_TRUE(payload.at("run_id").is_null());
  EXPECT_NE(payload.at("updated_at"), kStoredTime);
  EXPECT_EQ(payload.at("created_at"), kStoredTime);
  EXPECT_TRUE(history_of(*engine, a).empty());
  auto rewritten = events_named(capture, "updated session IDs on NONE action");
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0].level, telemetry::Level::Debug);
  EXPECT_EQ(rewritten[0].target, "kolv_store::engine");
  EXPECT_EQ(field(rewritten[0], "id"), telemetry::FieldValue(a.to_string()));
}

// An empty facts list ends the inference branch with no embedding and no decision chat. No
// "extracted facts" event is logged, but the completion event still reports zero changes and zero
// relations.
TEST_F(InferenceAdd, ReplyWithoutFactsEndsTheBranchAfterOneChat) {
  telemetry::ScopedCapture capture;
  script_chat({R"({"facts": []})"});
  auto added = run(
      engine->add(kConversation, std::string("u"), std::nullopt, std::nullopt, std::nullopt, true));
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->results.empty());
  EXPECT_EQ(requests_to(kChatPath).size(), 1u);
  EXPECT_TRUE(requests_to(kEmbedPath).empty());
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_TRUE(events_named(capture, "extracted facts").empty());
  auto done = events_named(capture, "memory operations completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "count"), telemetry::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(field(done[0], "relations"), telemetry::FieldValue(std::uint64_t{0}));
}

// Rebuilds the engine with only A seeded, so the decision prompt lists a single memory.
TEST_F(InferenceAdd, RequestBodiesOfBothChats) {
  engine = make_engine();
  a = seed(*engine, stored("Likes tea"), embedding_of("Likes green tea"));
  const std::vector<ChatMessage> conversation = {
      {"system", "Be brief"}, {"user", "I like \"green\" tea"}, {"assistant", "Noted"}};
  script_chat({R"({"facts": ["Likes green tea", "Says \"hi\""]})", R"({"memory": []})"});
  ASSERT_TRUE(run(
      engine->add(conversation, std::string("u"), std::nullopt, std::nullopt, std::nullopt, true)));

  auto chats = requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  // The system message is the default fact prompt plus today's date. The conversation follows
  // "Input:" as one "role: content" line per message, with quotes kept as given.
  EXPECT_EQ(chats[0].at("body"),
            chat_body({{"system", std::string(FACT_EXTRACTION_PROMPT) + "\nToday's date is " +
                                      today_date() + "."},
                       {"user",
                        "Input:\nsystem: Be brief\nuser: I like \"green\" tea\nassistant: Noted"}},
                      true));
  // The shown memories are pretty-printed JSON with a two-space indent and positions as ids, while
  // the facts go in as compact JSON.
  const std::string memories = "[\n  {\n    \"id\": \"0\",\n    \"text\": \"Likes tea\"\n  }\n]";
  EXPECT_EQ(
      chats[1].at("body"),
      chat_body({{"user", build_update_memory_prompt(std::nullopt, memories,
                                                     R"(["Likes green tea","Says \"hi\""])")}},
                true));
  // Each client sends its own configured key as a bearer token.
  EXPECT_EQ(http::testing::OpenAiPeer::header(chats[0], "Authorization"), "Bearer chat-key");

  auto embeds = requests_to(kEmbedPath);
  ASSERT_EQ(embeds.size(), 1u);
  EXPECT_EQ(embeds[0].at("body"), embed_body({"Likes green tea", "Says \"hi\""}));
  EXPECT_EQ(http::testing::OpenAiPeer::header(embeds[0], "Authorization"), "Bearer embed-key");
}

TEST_F(InferenceAdd, EmptyScopeShowsAnEmptyMemory) {
  script_chat(
      {kOneFact, R"({"memory": [{"id": "0", "text": "Likes green tea", "event": "UPDATE"}]})"});
  // No stored memory belongs to this user: the update names nothing shown and is skipped.
  auto added = run(engine->add(kConversation, std::string("nobody"), std::nullopt, std::nullopt,
                               std::nullopt, true));
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->results.empty());
  auto chats = requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  // With no memory in scope, the decision prompt carries the empty-memory wording, and the UPDATE
  // of "0" names nothing and is skipped.
  EXPECT_NE(chats[1].at("body").get<std::string>().find("Current memory is empty."),
            std::string::npos);
  EXPECT_EQ(text_of(a), "Likes tea");
}

// The agent prompt is chosen when an agent id is present, even an empty one, and some message has
// the role exactly "assistant". A custom prompt replaces either choice. The date line is appended
// in every case.
TEST_F(InferenceAdd, FactPromptChoice) {
  struct Case {
    const char* name;
    OptText agent_id;
    std::vector<ChatMessage> messages;
    OptText custom;
    std::string_view prompt;
  };
  const std::vector<ChatMessage> with_assistant = {{"user", "hi"}, {"assistant", "I am Ada"}};
  // The "no assistant message" case uses "Assistant", showing that the role match is
  // case-sensitive.
  const Case cases[] = {
      {"agent id and an assistant message", std::string("a1"), with_assistant, std::nullopt,
       AGENT_FACT_EXTRACTION_PROMPT},
      {"empty agent id counts", std::string(""), with_assistant, std::nullopt,
       AGENT_FACT_EXTRACTION_PROMPT},
      {"no agent id", std::nullopt, with_assistant, std::nullopt, FACT_EXTRACTION_PROMPT},
      {"no assistant message",
       std::string("a1"),
       {{"user", "hi"}, {"Assistant", "x"}},
       std::nullopt,
       FACT_EXTRACTION_PROMPT},
      {"custom prompt wins", std::string("a1"), with_assistant, std::string("Custom facts."),
       "Custom facts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer reset clears the previous case's request, so chats holds only this case's fact
    // call. make_engine builds a new engine each time.
    peer().reset();
    auto config = base_config();
    config.custom_fact_extraction_prompt = c.custom;
    auto e = make_engine(config);
    script_chat({R"({"facts": []})"});
    ASSERT_TRUE(
        run(e->add(c.messages, std::nullopt, c.agent_id, std::nullopt, std::nullopt, true)));
    auto chats = requests_to(kChatPath);
    ASSERT_EQ(chats.size(), 1u);
    const Json body = Json::parse(chats[0].at("body").get<std::string>());
    EXPECT_EQ(body.at("messages").at(0).at("content"),
              std::string(c.prompt) + "\nToday's date is " + today_date() + ".");
  }
}

// The custom text is passed to build_update_memory_prompt in place of the default instructions.
// This fresh engine holds no memories, so "[]" is shown.
TEST_F(InferenceAdd, CustomUpdatePromptReplacesOnlyTheInstructions) {
  auto config = base_config();
  config.custom_update_memory_prompt = "Only decide.";
  engine = make_engine(config);
  script_chat({kOneFact, R"({"memory": []})"});
  ASSERT_TRUE(run(engine->add(kConversation, std::string("u"), std::nullopt, std::nullopt,
                              std::nullopt, true)));
  auto chats = requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].at("body"),
            chat_body({{"user", build_update_memory_prompt(std::string("Only decide."), "[]",
                                                           R"(["Likes green tea"])")}},
                      true));
}

// Each case fails the add with the error's display text and leaves A, B and their history
// untouched. embed_requests shows whether the failure came before or after the fact embedding.
TEST_F(InferenceAdd, FailuresEndTheAddWithTheirError) {
  struct Case {
    const char* name;
    std::vector<Json> chat_replies;
    std::string error;
    std::size_t embed_requests;
  };
  // Event words are case-sensitive and ids must be JSON strings. Either slip fails the whole
  // reply, not just one decision.
  const std::string lower = R"({"memory": [{"id": "0", "text": "t", "event": "add"}]})";
  const std::string number_id = R"({"memory": [{"id": 0, "text": "t", "event": "ADD"}]})";
  const Case cases[] = {
      {"unreadable fact reply",
       {Json{{"content", "I found no facts."}}},
       "Serialization error: JSON parse error: expected value at line 1 column 1\nRaw: I found "
       "no facts.",
       0},
      {"fact reply without facts key",
       {Json{{"content", R"({"fact": []})"}}},
       "Serialization error: JSON parse error: missing field `facts` at line 1 column 12\nRaw: "
       R"({"fact": []})",
       0},
      {"lower-case event word",
       {Json{{"content", kOneFact}}, Json{{"content", lower}}},
       "Serialization error: Failed to parse memory update response: unknown variant `add`, "
       "expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 column 51\nRaw: " +
           lower,
       1},
      {"numeric id",
       {Json{{"content", kOneFact}}, Json{{"content", number_id}}},
       "Serialization error: Failed to parse memory update response: invalid type: integer `0`, "
       "expected a string at line 1 column 20\nRaw: " +
           number_id,
       1},
      {"chat service failure",
       {Json{{"status", 500}, {"body", "down"}}},
       "LLM error: HTTP 500 Internal Server Error: down",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer().script(kChatPath, c.chat_replies);
    auto added = run(engine->add(kConversation, std::string("u"), std::nullopt, std::nullopt,
                                 std::nullopt, true));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), c.error);
    EXPECT_EQ(requests_to(kEmbedPath).size(), c.embed_requests);
    EXPECT_EQ(stored_count(), 2u);
    EXPECT_EQ(text_of(a), "Likes tea");
    EXPECT_TRUE(history_of(*engine, a).empty());
  }
}

// Decisions are applied one by one with no rollback. The first ADD and the DELETE of B stay, the
// third decision fails on its embedding, and the last one never runs.
TEST_F(InferenceAdd, WritesBeforeAFailingDecisionStay) {
  // The match limits the failure to the embedding request for "Bad text". The fact and "First"
  // embeddings still succeed.
  peer().script_one(kEmbedPath, Json{{"match", "Bad text"}, {"status", 500}, {"body", "boom"}});
  auto added = add_inferring(kOneFact, R"({"memory": [
      {"id": "0", "text": "First", "event": "ADD"},
      {"id": "1", "text": "Second", "event": "DELETE"},
      {"id": "0", "text": "Bad text", "event": "ADD"},
      {"id": "0", "text": "Never", "event": "DELETE"}]})");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "Embedding error: HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(text_of(b), std::nullopt);
  EXPECT_EQ(text_of(a), "Likes tea");
  ASSERT_EQ(history_of(*engine, b).size(), 1u);
  auto all = run(engine->get_all(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);  // A and the first ADD
  // The test does not rely on get_all's order: whichever entry is not A must be the first ADD.
  const auto& first = (*all)[0].id == a ? (*all)[1] : (*all)[0];
  EXPECT_EQ(first.text, "First");
  ASSERT_EQ(history_of(*engine, first.id).size(), 1u);
}

// The DELETE removes A and writes its history row. The following UPDATE of the same position finds
// no entry, which fails the add with the delete left in place.
TEST_F(InferenceAdd, UpdateOfAMemoryDeletedEarlierInTheReplyFails) {
  auto added = add_inferring(kOneFact, R"({"memory": [
      {"id": "0", "text": "Likes tea", "event": "DELETE"},
      {"id": "0", "text": "Likes green tea", "event": "UPDATE"}]})");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "Not found: vector entry " + a.to_string());
  EXPECT_EQ(text_of(a), std::nullopt);
  ASSERT_EQ(history_of(*engine, a).size(), 1u);
  EXPECT_EQ(history_of(*engine, a)[0].action, MemoryAction::Delete);
}

// An embedding reply with one vector for two facts is rejected before any search or decision chat,
// so only the fact chat was made.
TEST_F(InferenceAdd, ShortEmbeddingReplyFailsBeforeAnySearch) {
  peer().script_one(
      kEmbedPath,
      Json{{"json", {{"data", Json::array({{{"embedding", Json::array({1.0, 0.0})}}})}}}});
  script_chat({R"({"facts": ["Likes green tea", "Rides a bike"]})"});
  auto added = run(
      engine->add(kConversation, std::string("u"), std::nullopt, std::nullopt, std::nullopt, true));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "Embedding error: expected one vector per text, got 1 for 2");
  EXPECT_EQ(requests_to(kChatPath).size(), 1u);
  EXPECT_EQ(stored_count(), 2u);
}

TEST_F(InferenceAdd, EveryVectorOfALongEmbeddingReplyIsSearched) {
  // Five more memories under the fact's own vector fill the fact's five hits, so B can only
  // be shown through the search of the reply's second vector.
  for (int i = 0; i < 5; ++i)
    seed(*engine, stored("Likes tea " + std::to_string(i)), embedding_of("Likes green tea"));
  const auto as_json = [](const std::vector<float>& v) { return Json(v); };
  // The reply holds two vectors for one fact. It is not rejected, and searching the extra vector
  // is what brings B into the prompt.
  peer().script_one(
      kEmbedPath,
      Json{{"json",
            {{"data", Json::array({{{"embedding", as_json(embedding_of("Likes green tea"))}},
                                   {{"embedding", as_json(embedding_of("Owns a red bike"))}}})}}}});
  auto added = add_inferring(kOneFact, R"({"memory": []})");
  ASSERT_TRUE(added) << added.error().display();
  auto chats = requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  const auto prompt = chats[1].at("body").get<std::string>();
  EXPECT_NE(prompt.find("Owns a red bike"), std::string::npos);
  EXPECT_NE(prompt.find("Likes tea"), std::string::npos);
}

// An inferring add opens one "add" span at Info. Four store events follow in a fixed order, each
// parented to that span.
TEST_F(InferenceAdd, SpanAndEventsOfTheAdd) {
  telemetry::ScopedCapture capture;
  auto added = add_inferring(
      kOneFact, R"({"memory": [{"id": "0", "text": "Drinks coffee", "event": "ADD"}]})",
      std::string("a1"));
  ASSERT_TRUE(added);
  auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "add");
  EXPECT_EQ(spans[0].target, "kolv_store::engine");
  EXPECT_EQ(spans[0].level, telemetry::Level::Info);
  // Optional ids are recorded as text in the form Some("u") or None.
  EXPECT_EQ(field(spans[0], "user_id"), telemetry::FieldValue(std::string("Some(\"u\")")));
  EXPECT_EQ(field(spans[0], "agent_id"), telemetry::FieldValue(std::string("Some(\"a1\")")));
  EXPECT_EQ(field(spans[0], "run_id"), telemetry::FieldValue(std::string("None")));
  EXPECT_EQ(field(spans[0], "infer"), telemetry::FieldValue(true));
  EXPECT_EQ(field(spans[0], "msg_count"), telemetry::FieldValue(std::uint64_t{1}));

  struct Expected {
    const char* message;
    const char* target;
    telemetry::Level level;
  };
  const Expected order[] = {
      {"fact extraction response", "kolv_store::pipeline", telemetry::Level::Debug},
      {"extracted facts", "kolv_store::engine", telemetry::Level::Debug},
      {"memory update response", "kolv_store::pipeline", telemetry::Level::Debug},
      {"memory operations completed", "kolv_store::engine", telemetry::Level::Info},
  };
  // Filtering on the kolv_store:: target prefix leaves only the engine's and pipeline's events,
  // dropping those the services log.
  auto events = store_events(capture);
  ASSERT_EQ(events.size(), std::size(order));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].message, order[i].message);
    EXPECT_EQ(events[i].target, order[i].target);
    EXPECT_EQ(events[i].level, order[i].level);
    EXPECT_EQ(events[i].parent, spans[0].id);
  }
  EXPECT_EQ(field(events[0], "raw_response"), telemetry::FieldValue(std::string(kOneFact)));
  EXPECT_EQ(field(events[1], "count"), telemetry::FieldValue(std::uint64_t{1}));
  EXPECT_EQ(field(events[3], "count"), telemetry::FieldValue(std::uint64_t{1}));
  EXPECT_EQ(field(events[3], "relations"), telemetry::FieldValue(std::uint64_t{0}));
}

}  // namespace
}  // namespace kolv::store::testing
