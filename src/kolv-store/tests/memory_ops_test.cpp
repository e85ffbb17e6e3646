// Single-memory operations and the scope-wide ones: get, update, delete, get_all,
// delete_all, history and reset.
#include <algorithm>
#include <functional>

#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

// Tests a memory engine's single-memory and scope-wide operations. Each test gets a fresh engine
// from the fixture, adds memories through `add_raw` or writes payloads straight into the index,
// then calls `get`, `update`, `remove`, `get_all`, `delete_all`, `history` or `reset`. It then
// checks the stored payload, the index vector, the history rows and the captured telemetry spans
// and events. `listed_texts` reduces `get_all` to texts in the order the engine returns them, so
// its comparisons check ordering as well as contents.
class MemoryOps : public EngineFixture {
 protected:
  // The base setup runs before `make_engine` is called, and the assertion ends the test early if
  // no engine was built, so no test body touches a null engine.
  void SetUp() override {
    EngineFixture::SetUp();
    engine = make_engine();
    ASSERT_TRUE(engine);
  }

  // Adds one user-role message with the final flag passed as false and returns the id of the first
  // result. The user defaults to "u" and the other scopes to none.
  Uuid add_raw(const std::string& text, OptText user = std::string("u"), OptText agent = {},
               OptText run_id = {}, std::optional<Json> metadata = {}) {
    auto added = run(engine->add({{"user", text}}, std::move(user), std::move(agent),
                                 std::move(run_id), std::move(metadata), false));
    EXPECT_TRUE(added) << added.error().display();
    return added->results.at(0).id;
  }

  // Keeps the texts in the order `get_all` yields them, so an equality check against a vector
  // asserts the sort order too.
  std::vector<std::string> listed_texts(OptText user, OptText agent, OptText run_id,
                                        std::optional<Json> filters = {}) {
    auto all = run(
        engine->get_all(std::move(user), std::move(agent), std::move(run_id), std::move(filters)));
    EXPECT_TRUE(all) << all.error().display();
    std::vector<std::string> out;
    for (const auto& m : *all) out.push_back(m.text);
    return out;
  }

  std::shared_ptr<MemoryEngine> engine;
};

// A memory that has only been added has equal `created_at` and `updated_at` strings, 20 characters
// long, and no score, because `get` does no ranking.
TEST_F(MemoryOps, GetReadsThePayloadWithoutScore) {
  const Uuid id =
      add_raw("Likes tea", std::string("u"), std::nullopt, std::string("r"), Json{{"k", true}});
  auto item = run(engine->get(id));
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->id, id);
  EXPECT_EQ(item->text, "Likes tea");
  EXPECT_EQ(item->user_id, "u");
  EXPECT_EQ(item->agent_id, std::nullopt);
  EXPECT_EQ(item->run_id, "r");
  EXPECT_EQ(item->metadata, (Json{{"k", true}}));
  EXPECT_EQ(item->created_at, item->updated_at);
  EXPECT_EQ(item->created_at.size(), 20u);
  EXPECT_EQ(item->score, std::nullopt);
}

// `get` and `update` report the same `NotFound` message for an id that was never stored.
TEST_F(MemoryOps, UnknownIdsForGetAndUpdate) {
  const Uuid unknown = core::new_memory_id();
  const std::string error = "Not found: memory " + unknown.to_string();
  auto got = run(engine->get(unknown));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(got.error().display(), error);
  auto updated = run(engine->update(unknown, "new"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().display(), error);
  EXPECT_TRUE(peer().requests().empty());  // no embedding for an unknown memory
  // Neither failed call leaves a history row behind.
  EXPECT_TRUE(history_of(*engine, unknown).empty());
}

TEST_F(MemoryOps, UpdateReembedsKeepsOtherKeysAndRecordsTheOldText) {
  const Uuid id =
      add_raw("Likes tea", std::string("u"), std::string("a"), std::nullopt, Json::array({1}));
  // The whole payload is captured before the update, so that every key except the changed ones can
  // be compared at once afterwards.
  const Json before = stored_payload(*engine, id);
  telemetry::ScopedCapture capture;
  ASSERT_TRUE(run(engine->update(id, "Likes green tea")));
  Json after = stored_payload(*engine, id);
  EXPECT_EQ(after.at("text"), "Likes green tea");
  Json expected = before;
  expected["text"] = "Likes green tea";
  // `updated_at` is copied from the result because its new value is not known in advance. The
  // comparison then checks only that nothing else moved.
  expected["updated_at"] = after.at("updated_at");
  EXPECT_EQ(after, expected);  // role, ids, metadata and created_at untouched
  auto entry = run(index_of(*engine)->get(id));
  // The index entry now holds the embedding of the new text, not the old one.
  EXPECT_EQ((*entry)->vector, embedding_of("Likes green tea"));

  auto rows = history_of(*engine, id);
  // Row 0 is the add and row 1 is the update.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, MemoryAction::Update);
  EXPECT_EQ(rows[1].old_value, "Likes tea");
  EXPECT_EQ(rows[1].new_value, "Likes green tea");

  auto spans = spans_named(capture, "update");
  ASSERT_EQ(spans.size(), 1u);
  // The span carries only `memory_id`, so the new text never appears as a span field.
  ASSERT_EQ(spans[0].fields.size(), 1u);
  EXPECT_EQ(field(spans[0], "memory_id"), telemetry::FieldValue(id.to_string()));
}

TEST_F(MemoryOps, UpdateEdgeCases) {
  // The same text again is still written and recorded.
  const Uuid id = add_raw("same");
  ASSERT_TRUE(run(engine->update(id, "same")));
  auto rows = history_of(*engine, id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].old_value, "same");
  EXPECT_EQ(rows[1].new_value, "same");

  // A stored text that is not a string gives no old value; a null payload becomes an object.
  const Uuid odd = seed(*engine, Json{{"text", 3}, {"created_at", "C"}}, embedding_of("x"));
  ASSERT_TRUE(run(engine->update(odd, "fixed")));
  EXPECT_EQ(history_of(*engine, odd).at(0).old_value, std::nullopt);
  // Keys the update does not set, such as this `created_at`, survive it.
  EXPECT_EQ(stored_payload(*engine, odd).at("created_at"), "C");
  const Uuid null_payload = core::new_memory_id();
  // A null payload is inserted directly into the index. After the update the payload is an object
  // with `text` and exactly one other key.
  ASSERT_TRUE(run(index_of(*engine)->insert(null_payload, embedding_of("x"), Json(nullptr))));
  ASSERT_TRUE(run(engine->update(null_payload, "n")));
  Json payload = stored_payload(*engine, null_payload);
  EXPECT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.at("text"), "n");

  // An embedding reply without a vector fails the update and leaves the memory as it was.
  peer().script_one(kEmbedPath, Json{{"json", {{"data", Json::array()}}}});
  auto failed = run(engine->update(id, "other"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Embedding error: expected one vector per text, got 0 for 1");
  // Neither the payload nor the history changed after the failed embedding.
  EXPECT_EQ(stored_payload(*engine, id).at("text"), "same");
  EXPECT_EQ(history_of(*engine, id).size(), 2u);
}

TEST_F(MemoryOps, DeleteKnownAndUnknown) {
  const Uuid id = add_raw("Likes tea");
  ASSERT_TRUE(run(engine->remove(id)));
  auto got = run(engine->get(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Not found: memory " + id.to_string());
  // A second delete of the same id succeeds and records a row without values.
  ASSERT_TRUE(run(engine->remove(id)));
  auto rows = history_of(*engine, id);
  // The rows are the add, the real delete with the old text, and the repeated delete with no
  // values.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, MemoryAction::Add);
  EXPECT_EQ(rows[1].action, MemoryAction::Delete);
  EXPECT_EQ(rows[1].old_value, "Likes tea");
  EXPECT_EQ(rows[1].new_value, std::nullopt);
  EXPECT_EQ(rows[2].action, MemoryAction::Delete);
  EXPECT_EQ(rows[2].old_value, std::nullopt);
  EXPECT_EQ(rows[2].new_value, std::nullopt);

  const Uuid never = core::new_memory_id();
  // Removing an id that never existed still succeeds and writes one history row for that id.
  ASSERT_TRUE(run(engine->remove(never)));
  auto never_rows = history_of(*engine, never);
  ASSERT_EQ(never_rows.size(), 1u);
  EXPECT_EQ(never_rows[0].memory_id, never);
  EXPECT_EQ(never_rows[0].old_value, std::nullopt);
}

TEST_F(MemoryOps, GetAllIsSortedByIdAndFiltered) {
  // Stored out of id order, with ids made in a known order.
  std::vector<Uuid> made;
  for (int i = 0; i < 5; ++i) made.push_back(core::new_memory_id());
  // The insertion order 3, 0, 4, 1, 2 differs from creation order. The expected m0…m4 listing
  // therefore relies on `new_memory_id` producing ids that sort in creation order.
  const int insert_order[] = {3, 0, 4, 1, 2};
  for (int i : insert_order) {
    // Odd i gives user "odd", so only m1 and m3 belong to it.
    Json payload = {{"text", "m" + std::to_string(i)},
                    {"user_id", i % 2 ? "odd" : "even"},
                    {"metadata", {{"i", i}}}};
    ASSERT_TRUE(run(index_of(*engine)->insert(made[i], embedding_of("x"), payload)));
  }
  EXPECT_EQ(listed_texts({}, {}, {}), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(listed_texts(std::string("odd"), {}, {}), (std::vector<std::string>{"m1", "m3"}));
  // A metadata filter of i = 4 matches only m4.
  EXPECT_EQ(listed_texts({}, {}, {}, Json{{"i", 4}}), (std::vector<std::string>{"m4"}));
  // Scope and metadata filters combine: m4 belongs to "even", so nothing matches both.
  EXPECT_TRUE(listed_texts(std::string("odd"), {}, {}, Json{{"i", 4}}).empty());
  auto all = run(engine->get_all({}, {}, {}, {}));
  for (const auto& item : *all) EXPECT_EQ(item.score, std::nullopt);
}

TEST_F(MemoryOps, DeleteAllPerScopeKeepsHistory) {
  const Uuid u_a = add_raw("u with a", std::string("u"), std::string("a"));
  const Uuid u_b = add_raw("u with b", std::string("u"), std::string("b"));
  const Uuid v_a = add_raw("v with a", std::string("v"), std::string("a"));
  add_raw("no user", std::nullopt);

  // Deleting agent "a" removes "u with a" and "v with a" whatever their user, and leaves "u with
  // b" and "no user".
  ASSERT_TRUE(run(engine->delete_all(std::nullopt, std::string("a"), std::nullopt)));
  // The remaining two come back in id order, which is also the order they were added.
  EXPECT_EQ(listed_texts({}, {}, {}), (std::vector<std::string>{"u with b", "no user"}));
  // A scope that matches no memory is not an error and removes nothing.
  ASSERT_TRUE(run(engine->delete_all(std::string("nobody"), std::nullopt, std::nullopt)));
  EXPECT_EQ(listed_texts({}, {}, {}).size(), 2u);
  // No ids: everything goes; the history keeps every row and gains none.
  ASSERT_TRUE(run(engine->delete_all(std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(listed_texts({}, {}, {}).empty());
  for (const Uuid& id : {u_a, u_b, v_a}) {
    auto rows = history_of(*engine, id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, MemoryAction::Add);
  }
  // `delete_all` on an already empty store still succeeds.
  ASSERT_TRUE(run(engine->delete_all(std::nullopt, std::nullopt, std::nullopt)));
}

TEST_F(MemoryOps, HistoryInOrderAndResetEmptiesEverything) {
  const Uuid id = add_raw("one");
  ASSERT_TRUE(run(engine->update(id, "two")));
  ASSERT_TRUE(run(engine->update(id, "three")));
  ASSERT_TRUE(run(engine->remove(id)));
  auto rows = history_of(*engine, id);
  ASSERT_EQ(rows.size(), 4u);
  const MemoryAction actions[] = {MemoryAction::Add, MemoryAction::Update, MemoryAction::Update,
                                  MemoryAction::Delete};
  // Each row's old value is the text before that step. The add has none.
  const OptText olds[] = {std::nullopt, "one", "two", "three"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].action, actions[i]);
    EXPECT_EQ(rows[i].old_value, olds[i]);
    EXPECT_EQ(rows[i].memory_id, id);
  }
  // An id with no operations has an empty history rather than an error.
  EXPECT_TRUE(history_of(*engine, core::new_memory_id()).empty());

  const Uuid kept = add_raw("kept until reset");
  telemetry::ScopedCapture capture;
  // `reset` clears both the memories and every history row, including those of memories still
  // stored.
  ASSERT_TRUE(run(engine->reset()));
  EXPECT_TRUE(listed_texts({}, {}, {}).empty());
  EXPECT_TRUE(history_of(*engine, id).empty());
  EXPECT_TRUE(history_of(*engine, kept).empty());
  auto reset_events = events_named(capture, "MemoryEngine reset");
  ASSERT_EQ(reset_events.size(), 1u);
  EXPECT_EQ(reset_events[0].level, telemetry::Level::Info);
  auto reset_spans = spans_named(capture, "reset");
  ASSERT_EQ(reset_spans.size(), 1u);
  // The info event is emitted inside the `reset` span.
  EXPECT_EQ(reset_events[0].parent, reset_spans[0].id);

  // The engine stays usable, and a second reset succeeds.
  const Uuid after = add_raw("after reset");
  EXPECT_EQ(history_of(*engine, after).size(), 1u);
  ASSERT_TRUE(run(engine->reset()));
}

TEST_F(MemoryOps, EveryOperationRunsInItsSpan) {
  const Uuid id = add_raw("Likes tea");
  using Fields = std::vector<std::pair<std::string, telemetry::FieldValue>>;
  struct Case {
    const char* span;
    std::function<bool()> operation;
    Fields fields;
  };
  const std::string text_id = id.to_string();
  // The cases run in this order on one memory: `get`, `update` and `history` need it to exist, and
  // `delete_all` on agent "a" does not match it because it was added with no agent. `delete` then
  // removes it before `reset`.
  const Case cases[] = {
      {"get", [&] { return run(engine->get(id)).has_value(); }, {{"memory_id", text_id}}},
      {"update",
       [&] { return run(engine->update(id, "secret text")).has_value(); },
       {{"memory_id", text_id}}},
      {"history", [&] { return run(engine->history(id)).has_value(); }, {{"memory_id", text_id}}},
      {"get_all",
       [&] {
         return run(engine->get_all(std::string("u"), std::nullopt, std::string("r"),
                                    Json{{"k", 1}}))
             .has_value();
       },
       {{"user_id", std::string("Some(\"u\")")},
        {"agent_id", std::string("None")},
        {"run_id", std::string("Some(\"r\")")}}},
      {"delete_all",
       [&] {
         return run(engine->delete_all(std::nullopt, std::string("a"), std::nullopt)).has_value();
       },
       {{"user_id", std::string("None")},
        {"agent_id", std::string("Some(\"a\")")},
        {"run_id", std::string("None")}}},
      {"delete", [&] { return run(engine->remove(id)).has_value(); }, {{"memory_id", text_id}}},
      {"reset", [&] { return run(engine->reset()).has_value(); }, {}},
  };
  // Each case gets its own capture, so the single expected span belongs to that operation alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    telemetry::ScopedCapture capture;
    ASSERT_TRUE(c.operation());
    const auto spans = capture->spans();
    ASSERT_EQ(spans.size(), 1u);
    const auto& span = spans[0];
    EXPECT_EQ(span.name, c.span);
    EXPECT_EQ(span.target, "kolv_store::engine");
    EXPECT_EQ(span.level, telemetry::Level::Info);
    // The fields are compared by position, so their order in the span matters as well as their
    // names and values.
    ASSERT_EQ(span.fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(span.fields[i].name, c.fields[i].first);
      EXPECT_EQ(span.fields[i].value, c.fields[i].second) << c.fields[i].first;
    }
    // Every event of the operation, the services' included, belongs to its span or none.
    for (const auto& e : store_events(capture)) EXPECT_EQ(e.parent, span.id);
  }
}

}  // namespace
}  // namespace kolv::store::testing
