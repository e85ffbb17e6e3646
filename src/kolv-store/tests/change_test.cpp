// record_change: one history row per change, agreeing with the result, and none when the
// index write fails.
#include "change.hpp"

#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

// Index write that completes with the given error, or succeeds when none is given.
Task<void> index_write(std::optional<KolvError> failure) {
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void>{};
}

TEST(RecordChange, OneAgreeingRowPerChangeAndNoneForAFailedIndexWrite) {
  auto history = run(history::SqliteHistory::create(":memory:"));
  ASSERT_TRUE(history) << history.error().display();
  struct Case {
    MemoryActionResult change;
    std::optional<KolvError> index_failure;
  };
  // The last two cases fail the index write, an Add refused by the vector store and a Delete whose
  // entry is missing; neither may leave a history row.
  const Case cases[] = {
      {{core::new_memory_id(), MemoryAction::Add, std::nullopt, "new"}, std::nullopt},
      {{core::new_memory_id(), MemoryAction::Update, "old", "new"}, std::nullopt},
      {{core::new_memory_id(), MemoryAction::Delete, "old", std::nullopt}, std::nullopt},
      {{core::new_memory_id(), MemoryAction::Add, std::nullopt, "new"},
       KolvError::vector_store("insert refused")},
      {{core::new_memory_id(), MemoryAction::Delete, std::nullopt, std::nullopt},
       KolvError::not_found("vector entry")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(action_text(c.change.action)));
    // The change is copied so that c.change stays intact for the comparisons below.
    MemoryActionResult change = c.change;
    // run drives the coroutine to completion and returns its result.
    auto recorded = run(record_change(**history, index_write(c.index_failure), std::move(change)));
    // History is read by the change's id even after a failure, to prove that nothing was written.
    auto rows = run((*history)->get_history(c.change.id));
    ASSERT_TRUE(rows) << rows.error().display();
    if (c.index_failure) {
      ASSERT_FALSE(recorded);
      // The index write's own error must come back unchanged.
      EXPECT_EQ(recorded.error(), *c.index_failure);
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_TRUE(recorded) << recorded.error().display();
    EXPECT_EQ(recorded->id, c.change.id);
    EXPECT_EQ(recorded->action, c.change.action);
    EXPECT_EQ(recorded->old_value, c.change.old_value);
    EXPECT_EQ(recorded->new_value, c.change.new_value);
    // Exactly one row per successful change, carrying the same action and values as the result.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].memory_id, c.change.id);
    EXPECT_EQ((*rows)[0].action, c.change.action);
    EXPECT_EQ((*rows)[0].old_value, c.change.old_value);
    EXPECT_EQ((*rows)[0].new_value, c.change.new_value);
  }
}

}  // namespace
}  // namespace kolv::store::testing
