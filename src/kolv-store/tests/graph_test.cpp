// Graph memory through the engine: the add pipeline with its contradiction check, the graph
// search with BM25, construction, and the scope operations reaching the graph.
#include "engine_fixture.hpp"
#include "kolv/graph/flat.hpp"
#include "kolv/graph/prompts.hpp"

namespace kolv::store::testing {
namespace {

// Substrings of each system prompt, to route scripted replies by request body.
constexpr const char* kEntityCall = "extracts entities from text";
constexpr const char* kRelationCall = "relationship extraction system";
constexpr const char* kDeletionCall = "graph memory manager";

// Every test starts from a reset peer and an engine whose config holds a default graph section.
// `flat` is a raw pointer into that engine's graph store, so it is only valid while `engine` keeps
// the store alive.
class GraphMemory : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    auto config = base_config();
    config.graph = config::GraphConfig{};
    engine = make_engine(config);
    ASSERT_TRUE(engine);
    // The tests read entities and relations straight from the store, so the store must be the flat
    // graph. dynamic_cast yields null for any other store, and the assertion then stops the test.
    flat = dynamic_cast<graph::FlatGraph*>(services_of(*engine).graph_store.lock().get());
    ASSERT_NE(flat, nullptr);
  }

  // One scripted graph reply, served to the first request whose body holds `call`.
  void reply(const char* call, const std::string& content) {
    // Each call adds one entry to the chat script. The entry is bound to its call by the body
    // substring rather than by its position, so the three entries of replies() each reach their
    // own graph call.
    peer().script(kChatPath, Json::array({Json{{"content", content}, {"match", call}}}));
  }
  void replies(const std::string& entities, const std::string& relations,
               const std::string& deletions) {
    reply(kEntityCall, entities);
    reply(kRelationCall, relations);
    reply(kDeletionCall, deletions);
  }

  // Adds one user message with infer false. The text is stored as a single memory without the fact
  // and decision chats, so only the graph calls reach the chat path. The user defaults to "u", the
  // scope that graph rows are written under.
  Result<AddResult> raw_add(const std::string& text, OptText user = std::string("u")) {
    return run(engine->add({{"user", text}}, std::move(user), std::nullopt, std::nullopt,
                           std::nullopt, false));
  }

  // Flattens relations to "source|relationship|destination" strings, in the given order, so a
  // whole list can be checked with one EXPECT_EQ.
  static std::vector<std::string> triples(const std::vector<GraphRelation>& relations) {
    std::vector<std::string> out;
    for (const auto& r : relations) {
      out.push_back(r.source + "|" + r.relationship + "|" + r.destination);
    }
    return out;
  }

  // These are compared as exact strings against chat_body(), so key order, spacing and escaping in
  // the client's request must match the helper byte for byte.
  std::vector<std::string> chat_bodies() {
    std::vector<std::string> out;
    for (auto& r : requests_to(kChatPath)) out.push_back(r.at("body").get<std::string>());
    return out;
  }

  std::shared_ptr<MemoryEngine> engine;
  graph::FlatGraph* flat = nullptr;
};

// A full raw add runs three graph calls. The entity names found by the first call are fed to the
// relation call. The contradiction check then lists the candidate relations, each rendered as
// "source -- relationship -- destination". On a fresh graph the only candidate is the relation
// this add just wrote.
TEST_F(GraphMemory, AddExtractsEmbedsWritesAndAsksAboutContradictions) {
  telemetry::ScopedCapture capture;
  replies(R"({"entities": [["Alice", "Person"], ["Acme", "Organization"]]})",
          R"({"relations": [["Alice", "works_at", "Acme"]]})", R"({"deletions": []})");
  auto added = raw_add("Alice works at Acme");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(triples(added->relations), (std::vector<std::string>{"Alice|works_at|Acme"}));

  // Entity, relation and contradiction calls in order, with their exact messages.
  const std::string text = "Alice works at Acme";
  EXPECT_EQ(
      chat_bodies(),
      (std::vector<std::string>{
          chat_body({{"system", std::string(graph::ENTITY_EXTRACTION_PROMPT)}, {"user", text}},
                    true),
          chat_body({{"system", std::string(graph::RELATION_EXTRACTION_PROMPT)},
                     {"user", "Entities: Alice, Acme\nText: " + text}},
                    true),
          chat_body({{"system", std::string(graph::DELETION_PROMPT)},
                     {"user",
                      "Here are the existing memories:\nAlice -- works_at -- Acme\n\nNew "
                      "Information:\n" +
                          text}},
                    true),
      }));
  // The memory's embedding, then one request for all entity names.
  auto embeds = requests_to(kEmbedPath);
  ASSERT_EQ(embeds.size(), 2u);
  EXPECT_EQ(embeds[1].at("body"), embed_body({"Alice", "Acme"}));

  const auto entities = flat->entities();
  ASSERT_EQ(entities.size(), 2u);
  // Entities keep extraction order, and each one stores the vector the peer returns for its name.
  EXPECT_EQ(entities[0].embedding, embedding_of("Alice"));
  EXPECT_EQ(entities[1].embedding, embedding_of("Acme"));
  EXPECT_EQ(entities[1].entity_type, "Organization");
  EXPECT_EQ(entities[0].user_id, "u");
  const auto relations = flat->relations();
  ASSERT_EQ(relations.size(), 1u);
  ASSERT_TRUE(relations[0].created_at.has_value());
  // The relation and the entity share one timestamp, written in the same step.
  EXPECT_EQ(relations[0].created_at, entities[0].created_at);
  EXPECT_TRUE(relations[0].valid);

  // Yields the count field only when exactly one such event was logged. Otherwise it yields an
  // empty FieldValue, which fails every comparison below.
  auto counts = [&](const char* message) {
    auto found = events_named(capture, message);
    return found.size() == 1 ? field(found[0], "count") : telemetry::FieldValue{};
  };
  EXPECT_EQ(counts("graph: extracted entities"), telemetry::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(counts("graph: extracted relations"), telemetry::FieldValue(std::uint64_t{1}));
  // An empty deletions list logs no soft-delete event, and a successful graph step logs no failure
  // warning.
  EXPECT_TRUE(events_named(capture, "graph: soft-deleting contradicted relations").empty());
  EXPECT_TRUE(events_named(capture, "graph extraction failed during raw add").empty());
}

// The second add runs against a graph that already holds Alice lives_in Paris, so that relation
// becomes a contradiction candidate.
TEST_F(GraphMemory, ContradictedRelationsAreSoftDeletedAndStillReturned) {
  replies(R"({"entities": [["Alice", "Person"], ["Paris", "Location"]]})",
          R"({"relations": [["Alice", "lives_in", "Paris"]]})", "{}");
  ASSERT_TRUE(raw_add("Alice lives in Paris"));

  telemetry::ScopedCapture capture;
  // Resetting drops the first add's recorded requests, so chat_bodies() below holds only the
  // second add's three calls. The peer is configured again to keep 64 dimensions.
  peer().reset();
  peer().configure(Json{{"dims", 64}});
  // The reply names the old relation, the one just added, and one that was never a candidate.
  replies(R"({"entities": [["Alice", "Person"], ["Berlin", "Location"]]})",
          R"({"relations": [["Alice", "lives_in", "Berlin"]]})",
          R"({"deletions": [["Alice", "lives_in", "Paris"], ["Alice", "lives_in", "Berlin"],
                            ["Bob", "lives_in", "Rome"]]})");
  auto added = raw_add("Alice moved to Berlin");
  ASSERT_TRUE(added) << added.error().display();
  // The result lists the relations extracted by this add, even one that the same add's deletion
  // reply then soft-deletes.
  EXPECT_EQ(triples(added->relations), (std::vector<std::string>{"Alice|lives_in|Berlin"}));

  // Alice's vector finds both relations (equal scores, store order); Berlin's adds nothing new.
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], chat_body({{"system", std::string(graph::DELETION_PROMPT)},
                                  {"user",
                                   "Here are the existing memories:\nAlice -- lives_in -- "
                                   "Paris\nAlice -- lives_in -- Berlin\n\nNew "
                                   "Information:\nAlice moved to Berlin"}},
                                 true));
  const auto relations = flat->relations();
  ASSERT_EQ(relations.size(), 2u);
  // Both rows are now invalid because the deletion reply also names the relation just written. The
  // triple that was never a candidate adds no row.
  EXPECT_FALSE(relations[0].valid);
  EXPECT_FALSE(relations[1].valid);
  auto deleting = events_named(capture, "graph: soft-deleting contradicted relations");
  ASSERT_EQ(deleting.size(), 1u);
  // The logged count is the number of triples in the reply (three), not the two rows actually
  // changed.
  EXPECT_EQ(field(deleting[0], "count"), telemetry::FieldValue(std::uint64_t{3}));
  // The same entity under the same scope was merged, not appended.
  ASSERT_EQ(flat->entities().size(), 3u);
  EXPECT_EQ(flat->entities()[0].mentions, 2u);

  // Adding the soft-deleted triple again appends a fresh valid relation.
  peer().reset();
  peer().configure(Json{{"dims", 64}});
  replies(R"({"entities": [["Alice", "Person"]]})",
          R"({"relations": [["Alice", "lives_in", "Paris"]]})", "{}");
  ASSERT_TRUE(raw_add("Alice lives in Paris again"));
  // The two invalid rows stay. A third valid relation is appended rather than the old one being
  // revived.
  ASSERT_EQ(flat->relations().size(), 3u);
  EXPECT_TRUE(flat->relations()[2].valid);
}

// An empty entity list, here wrapped in a code fence that the reader accepts, stops the graph step
// before the relation call and before the name embedding.
TEST_F(GraphMemory, NoEntitiesEndsTheGraphStepAtOnce) {
  telemetry::ScopedCapture capture;
  reply(kEntityCall, "```json\n{\"entities\": []}\n```");
  auto added = raw_add("hello");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->relations.empty());
  EXPECT_EQ(chat_bodies().size(), 1u);
  EXPECT_EQ(requests_to(kEmbedPath).size(), 1u);  // the memory's own
  EXPECT_TRUE(flat->entities().empty());
  auto extracted = events_named(capture, "graph: extracted entities");
  ASSERT_EQ(extracted.size(), 1u);
  // The count event is still logged when the count is zero.
  EXPECT_EQ(field(extracted[0], "count"), telemetry::FieldValue(std::uint64_t{0}));
}

TEST_F(GraphMemory, EntitiesWithoutRelationsAreStillWrittenAndChecked) {
  // The relation and deletion replies are empty objects; "{}" reads as an empty list wherever it
  // appears in these tests.
  replies(R"({"entities": [["Alice", "Person"]]})", "{}", "{}");
  ASSERT_TRUE(raw_add("Alice"));
  auto added = raw_add("Alice");  // a second time: the first entity is now a candidate owner
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->relations.empty());
  // The repeated name under the same user merges into the existing entity. One entity and no
  // relation remain.
  EXPECT_EQ(flat->entities().size(), 1u);
  EXPECT_TRUE(flat->relations().empty());
}

TEST_F(GraphMemory, ShortEmbeddingReplyLeavesLaterEntitiesUnembedded) {
  replies(R"({"entities": [["Alice", "Person"], ["Acme", "Organization"]]})",
          R"({"relations": [["Alice", "works_at", "Acme"]]})", "{}");
  // The memory's embedding comes from the default handler; the names get one vector only.
  peer().script(kEmbedPath, Json::array({Json{{"json", {{"data", {{{"embedding", {1.0, 0.0}}}}}}},
                                              {"match", "Acme"},
                                              {"sticky", true}}}));
  auto added = raw_add("Alice works at Acme now");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(triples(added->relations), (std::vector<std::string>{"Alice|works_at|Acme"}));
  const auto entities = flat->entities();
  ASSERT_EQ(entities.size(), 2u);
  // The single vector goes to the first name, Alice. Acme gets neither an embedding nor a creation
  // time. The relation is still written and stamped.
  EXPECT_EQ(entities[0].embedding, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_TRUE(entities[0].created_at.has_value());
  EXPECT_FALSE(entities[1].embedding.has_value());
  EXPECT_FALSE(entities[1].created_at.has_value());
  ASSERT_EQ(flat->relations().size(), 1u);
  EXPECT_TRUE(flat->relations()[0].created_at.has_value());
}

// Each case makes one graph step fail. The add still succeeds, logs exactly one Warn event
// carrying the error text, and keeps whatever the graph step wrote before the failure. In the
// third case that is one relation.
TEST_F(GraphMemory, FailuresDegradeTheAdd) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool infer;
    std::string warning;  // the WARN message expected, with its error
    std::string error;
    std::size_t relations;
  };
  const Case cases[] = {
      {"entity call fails on the raw path",
       [this] {
         peer().script(
             kChatPath,
             Json::array({Json{{"status", 500}, {"body", "down"}, {"match", kEntityCall}}}));
       },
       false, "graph extraction failed during raw add", "LLM error: ", 0},
      {"unreadable entity reply with inference",
       [this] {
         // The fact-extraction call is matched by a phrase of its prompt and gets an empty facts
         // list. The memory branch therefore has no results, and only the graph failure remains to
         // observe.
         reply("Personal Information Organizer", R"({"facts": []})");
         reply(kEntityCall, "oops");
       },
       true, "graph extraction failed",
       "Graph store error: JSON parse error: expected value at line 1 column 1\nRaw: oops", 0},
      {"unreadable contradiction reply",
       [this] {
         replies(R"({"entities": [["Alice", "Person"]]})",
                 R"({"relations": [["Alice", "is", "here"]]})", "```JSON {}```");
       },
       false, "graph conflict detection failed",
       "Graph store error: JSON parse error: expected value at line 1 column 1\nRaw: ```JSON {}```",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    peer().configure(Json{{"dims", 64}});
    // reset() empties the memories and the graph between cases; its result is not checked.
    run(engine->reset());
    c.script();
    telemetry::ScopedCapture capture;
    auto added = run(engine->add({{"user", "Alice is here"}}, std::string("u"), std::nullopt,
                                 std::nullopt, std::nullopt, c.infer));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->relations.size(), c.relations);
    // Without inference the raw text is stored as one memory result. With inference and no facts
    // there are none.
    EXPECT_EQ(added->results.size(), c.infer ? 0u : 1u);
    auto warned = events_named(capture, c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
    // std::get throws if the error field is not a string, and gtest reports that as a failure.
    const auto error = std::get<std::string>(field(warned[0], "error"));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    if (c.infer) {
      auto done = events_named(capture, "memory operations completed");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(field(done[0], "relations"), telemetry::FieldValue(std::uint64_t{0}));
    }
  }
}

// One inferring add runs both branches. The fact branch finds nothing here, while the graph
// branch's relations are returned and counted in the completion event.
TEST_F(GraphMemory, InferenceAddReturnsTheGraphRelationsBesideTheChanges) {
  reply("Personal Information Organizer", R"({"facts": []})");
  replies(R"({"entities": [["Alice", "Person"]]})", R"({"relations": [["Alice", "likes", "tea"]]})",
          "{}");
  telemetry::ScopedCapture capture;
  auto added = run(engine->add({{"system", "s"}, {"user", "Alice likes tea"}}, std::string("u"),
                               std::nullopt, std::nullopt, std::nullopt, true));
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(triples(added->relations), (std::vector<std::string>{"Alice|likes|tea"}));
  // The graph step sees the rendered conversation.
  const auto bodies = chat_bodies();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(),
                      chat_body({{"system", std::string(graph::ENTITY_EXTRACTION_PROMPT)},
                                 {"user", "system: s\nuser: Alice likes tea"}},
                                true)),
            bodies.end());
  auto done = events_named(capture, "memory operations completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "relations"), telemetry::FieldValue(std::uint64_t{1}));
}

// The store holds two Alice relations. The query's only entity is Alice, so both are candidates
// with equal similarity, and BM25 over the query words decides their order.
TEST_F(GraphMemory, SearchRanksTheRelationsAroundTheQueryEntitiesByBm25) {
  replies(R"({"entities": [["Alice", "Person"], ["Acme", "Organization"], ["Paris", "Location"]]})",
          R"({"relations": [["Alice", "works_at", "Acme"], ["Alice", "lives_in", "Paris"]]})",
          "{}");
  ASSERT_TRUE(raw_add("Alice works at Acme and lives in Paris"));
  // Clears the add's requests and scripts so that only the searches' requests and replies are
  // involved from here on.
  peer().reset();
  peer().configure(Json{{"dims", 64}});

  telemetry::ScopedCapture capture;
  // Sticky, so the same entity reply answers every chat request the three searches make.
  peer().script(
      kChatPath,
      Json::array({Json{{"content", R"({"entities": [["Alice", "Person"]]})"}, {"sticky", true}}}));
  auto found = run(engine->search("where alice lives", std::string("u"), std::nullopt, std::nullopt,
                                  5, std::nullopt, false));
  ASSERT_TRUE(found) << found.error().display();
  // Both touch Alice with similarity 1; "lives" lifts the second above the first.
  EXPECT_EQ(triples(found->relations),
            (std::vector<std::string>{"Alice|lives_in|Paris", "Alice|works_at|Acme"}));
  auto extracted = events_named(capture, "graph search: extracted entities from query");
  ASSERT_EQ(extracted.size(), 1u);
  EXPECT_EQ(field(extracted[0], "count"), telemetry::FieldValue(std::uint64_t{1}));
  auto reranked = events_named(capture, "graph search: BM25 reranked");
  ASSERT_EQ(reranked.size(), 1u);
  EXPECT_EQ(field(reranked[0], "count"), telemetry::FieldValue(std::uint64_t{2}));

  // A limit of 1 keeps only the top BM25 result.
  found = run(engine->search("where alice lives", std::string("u"), std::nullopt, std::nullopt, 1,
                             std::nullopt, false));
  ASSERT_TRUE(found);
  EXPECT_EQ(triples(found->relations), (std::vector<std::string>{"Alice|lives_in|Paris"}));
  // Another user's scope holds nothing.
  found = run(engine->search("where alice lives", std::string("v"), std::nullopt, std::nullopt, 5,
                             std::nullopt, false));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->relations.empty());
}

// The memory is added with no scope at all. The unreadable entity reply then fails the graph
// branch of the search, while the vector search still returns the memory.
TEST_F(GraphMemory, FailedGraphSearchLeavesTheMemories) {
  ASSERT_TRUE(run(engine->add({{"user", "tea"}}, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, false)));
  telemetry::ScopedCapture capture;
  peer().script(kChatPath, Json::array({Json{{"content", "nope"}, {"sticky", true}}}));
  auto found =
      run(engine->search("tea", std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, false));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->memories.size(), 1u);
  EXPECT_TRUE(found->relations.empty());
  auto warned = events_named(capture, "graph search failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "error"),
            telemetry::FieldValue(std::string(
                "Graph store error: JSON parse error: expected ident at line 1 column 2\nRaw: "
                "nope")));
}

// Each of two users gets one Alice entity and one relation. delete_all for "u" removes only u's
// rows, leaving v's entity and relation. reset() then removes everything.
TEST_F(GraphMemory, DeleteAllAndResetReachTheGraph) {
  for (const char* user : {"u", "v"}) {
    replies(R"({"entities": [["Alice", "Person"]]})", R"({"relations": [["Alice", "is", "here"]]})",
            "{}");
    ASSERT_TRUE(raw_add("Alice is here", std::string(user)));
  }
  ASSERT_EQ(flat->relations().size(), 2u);
  ASSERT_TRUE(run(engine->delete_all(std::string("u"), std::nullopt, std::nullopt)));
  ASSERT_EQ(flat->relations().size(), 1u);
  EXPECT_EQ(flat->relations()[0].user_id, "v");
  EXPECT_EQ(flat->entities().size(), 1u);
  ASSERT_TRUE(run(engine->reset()));
  EXPECT_TRUE(flat->relations().empty());
  EXPECT_TRUE(flat->entities().empty());
}

class GraphConstruction : public EngineFixture {};

// Without its own llm section, the graph uses the same client object as the engine. With one, it
// gets a separate client built from that section.
TEST_F(GraphConstruction, GraphLlmIsTheMainClientUnlessTheSectionHasItsOwn) {
  auto config = base_config();
  config.graph = config::GraphConfig{};
  telemetry::ScopedCapture capture;
  auto shared = make_engine(config);
  ASSERT_TRUE(shared);
  EXPECT_NE(services_of(*shared).graph_store.lock(), nullptr);
  EXPECT_EQ(services_of(*shared).graph_llm.lock(), services_of(*shared).llm.lock());
  auto built = events_named(capture, "MemoryEngine initialized");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(field(built[0], "graph"), telemetry::FieldValue(true));

  config.graph->llm = config.llm;
  config.graph->llm->model = "graph-model";
  auto own = make_engine(config);
  ASSERT_TRUE(own);
  EXPECT_NE(services_of(*own).graph_llm.lock(), services_of(*own).llm.lock());
  // The graph calls go to the graph model.
  peer().script(kChatPath, Json::array({Json{{"content", "{}"}}}));
  auto added = run(
      own->add({{"user", "hi"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(added);
  auto chats = requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].at("body").get<std::string>().find(R"("model":"graph-model")"),
            std::string::npos);
}

// With config.graph unset, no graph chat, embedding or event happens, and relations stay empty on
// both add and search.
TEST_F(GraphConstruction, WithoutAGraphSectionTheGraphStepsDoNothing) {
  auto engine = make_engine();
  ASSERT_TRUE(engine);
  telemetry::ScopedCapture capture;
  auto added = run(engine->add({{"user", "Alice works at Acme"}}, std::string("u"), std::nullopt,
                               std::nullopt, std::nullopt, false));
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->relations.empty());
  auto found = run(engine->search("alice", std::string("u"), std::nullopt, std::nullopt, 5,
                                  std::nullopt, false));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->memories.size(), 1u);
  EXPECT_TRUE(found->relations.empty());
  // Only the memory's and the query's embeddings: no graph call, no graph event.
  EXPECT_TRUE(requests_to(kChatPath).empty());
  EXPECT_EQ(requests_to(kEmbedPath).size(), 2u);
  for (const auto& e : capture->events()) EXPECT_FALSE(e.message.starts_with("graph")) << e.message;
}

}  // namespace
}  // namespace kolv::store::testing
