/*
 * Tests the pure payload and text helpers: the UTC time formatters, turning a stored JSON payload
 * into a memory item, building payloads for new, decided, session-rewritten and directly updated
 * memories, and rendering and filtering chat messages. Each test feeds fixed inputs and compares
 * the results against exact strings or JSON dumps. The expected dumps list keys in sorted order,
 * so exact key spelling and spacing matter. The tests share no state.
 */
#include "kolv/store/payload.hpp"

#include <gtest/gtest.h>

#include "clock.hpp"
#include "messages.hpp"

namespace kolv::store {
namespace {

// Times before the epoch clamp to it: both -1 and 400 days back give 1970-01-01. Years past 9999
// get a fifth digit. 951782400 is midnight of 2000-02-29, so one second earlier is 2000-02-28
// 23:59:59. 2000 is a leap year because it divides by 400, while 2100 divides by 100 only, so
// 4107542400 falls on March 1.
TEST(TimeText, UtcCalendarWithoutTimeZones) {
  struct Case {
    std::int64_t seconds;
    const char* time;
    const char* date;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01"},
      {-1, "1970-01-01T00:00:00Z", "1970-01-01"},
      {-86400 * 400, "1970-01-01T00:00:00Z", "1970-01-01"},
      {951782400 - 1, "2000-02-28T23:59:59Z", "2000-02-28"},
      {951782400, "2000-02-29T00:00:00Z", "2000-02-29"},
      {4107542400, "2100-03-01T00:00:00Z", "2100-03-01"},  // 2100 is no leap year
      {4107542400 - 1, "2100-02-28T23:59:59Z", "2100-02-28"},
      {1700000000, "2023-11-14T22:13:20Z", "2023-11-14"},
      {253402300799, "9999-12-31T23:59:59Z", "9999-12-31"},
      {253402300800, "10000-01-01T00:00:00Z", "10000-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_text(c.seconds), c.time) << c.seconds;
    EXPECT_EQ(date_text(c.seconds), c.date) << c.seconds;
  }
}

TEST(TimeText, NowHasTheShapeOfTheForm) {
  const auto now = chrono_now();
  // 20 characters: 10 for the date, one 'T', 8 for the time and one 'Z'. today_date must equal the
  // first 10.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  EXPECT_EQ(today_date(), now.substr(0, 10));
}

// Only string fields are read. A null agent_id gives nullopt and the integer updated_at gives "",
// while an empty run_id string is kept as "". Metadata is copied whatever its kind, here an array.
TEST(PayloadToMemoryItem, ReadsOnlyStringsAndCopiesMetadata) {
  const Uuid id{{7}};
  Json payload = {{"text", "t"},     {"user_id", "u"},       {"agent_id", nullptr},
                  {"run_id", ""},    {"metadata", {1, "a"}}, {"created_at", "c"},
                  {"updated_at", 5}, {"role", "user"}};
  auto item = payload_to_memory_item(id, payload, 0.25f);
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.text, "t");
  EXPECT_EQ(item.user_id, "u");
  EXPECT_EQ(item.agent_id, std::nullopt);
  EXPECT_EQ(item.run_id, "");
  EXPECT_EQ(item.metadata, Json::parse(R"([1,"a"])"));
  EXPECT_EQ(item.created_at, "c");
  EXPECT_EQ(item.updated_at, "");
  EXPECT_EQ(item.score, 0.25f);

  // An array, a bare string, null, and an object with non-string fields all give empty text, no
  // user id, null metadata and the score passed in, which is none here.
  for (const Json& odd : {Json::parse(R"([1])"), Json("text"), Json(nullptr),
                          Json::parse(R"({"text": 3, "user_id": 1})")}) {
    auto empty = payload_to_memory_item(id, odd, std::nullopt);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.user_id, std::nullopt);
    EXPECT_TRUE(empty.metadata.is_null());
    EXPECT_EQ(empty.created_at, "");
    EXPECT_EQ(empty.score, std::nullopt);
  }
  // A stored null metadata and a missing one both read as null; other kinds come back as is.
  EXPECT_TRUE(payload_to_memory_item(id, Json{{"metadata", nullptr}}, {}).metadata.is_null());
  EXPECT_EQ(payload_to_memory_item(id, Json{{"metadata", "s"}}, {}).metadata, Json("s"));
}

TEST(MemoryPayload, NewMemoriesWriteEveryIdAndOptionalKeysOnlyWhenGiven) {
  // The ids are in the order user, agent, run. An absent id is written as null and an empty one as
  // "". created_at and updated_at both get the given time. metadata and role appear only when
  // passed, even when the metadata is null.
  const ScopeIds ids{std::string("u"), std::nullopt, std::string("")};
  EXPECT_EQ(
      new_memory_payload("t", ids, "T", std::nullopt).dump(),
      R"({"agent_id":null,"created_at":"T","run_id":"","text":"t","updated_at":"T","user_id":"u"})");
  EXPECT_EQ(
      new_memory_payload("t", ids, "T", Json(nullptr), std::string("System")).dump(),
      R"({"agent_id":null,"created_at":"T","metadata":null,"role":"System","run_id":"","text":"t","updated_at":"T","user_id":"u"})");
}

TEST(MemoryPayload, DecidedUpdateEditsTheStoredMemory) {
  const Json stored = {{"text", "old"},          {"user_id", "u"},    {"agent_id", "a"},
                       {"run_id", nullptr},      {"created_at", "C"}, {"updated_at", "C"},
                       {"metadata", {{"k", 1}}}, {"role", "user"}};
  // Ids and metadata the add did not give stay as stored.
  EXPECT_EQ(
      updated_by_decision(stored, "new", ScopeIds{std::nullopt, std::nullopt, std::string("r")},
                          "T", std::nullopt)
          .dump(),
      R"({"agent_id":"a","created_at":"C","metadata":{"k":1},"role":"user","run_id":"r","text":"new","updated_at":"T","user_id":"u"})");
  // A given user id and metadata replace the stored ones. The unset agent id keeps "a", run_id
  // stays null and created_at keeps "C".
  EXPECT_EQ(
      updated_by_decision(stored, "new", ScopeIds{std::string("u2"), std::nullopt, std::nullopt},
                          "T", Json("m"))
          .dump(),
      R"({"agent_id":"a","created_at":"C","metadata":"m","role":"user","run_id":null,"text":"new","updated_at":"T","user_id":"u2"})");
  // A non-object stored payload starts fresh, so only text and updated_at are written.
  EXPECT_EQ(updated_by_decision(Json(nullptr), "x", ScopeIds{}, "T", std::nullopt).dump(),
            R"({"text":"x","updated_at":"T"})");
}

// The payload changes only when a given agent or run id differs from the stored one. A differing
// user id alone leaves it untouched, and the user id is never written: "x" is dropped in the third
// case. A change also sets updated_at. A non-object payload is left as is and reports false.
TEST(MemoryPayload, SessionIdRewriteOfNoneDecisions) {
  struct Case {
    Json stored;
    ScopeIds ids;
    bool changed;
    std::string after;
  };
  const Json base = {{"agent_id", "a"}, {"run_id", nullptr}, {"updated_at", "C"}, {"user_id", "u"}};
  const Case cases[] = {
      {base, ScopeIds{std::string("other"), std::nullopt, std::nullopt}, false, base.dump()},
      {base, ScopeIds{std::nullopt, std::string("a"), std::nullopt}, false, base.dump()},
      {base, ScopeIds{std::string("x"), std::string("b"), std::nullopt}, true,
       R"({"agent_id":"b","run_id":null,"updated_at":"T","user_id":"u"})"},
      {base, ScopeIds{std::nullopt, std::nullopt, std::string("r")}, true,
       R"({"agent_id":"a","run_id":"r","updated_at":"T","user_id":"u"})"},
      {Json::object(), ScopeIds{std::nullopt, std::string(""), std::nullopt}, true,
       R"({"agent_id":"","updated_at":"T"})"},
      {Json("foreign"), ScopeIds{std::nullopt, std::string("a"), std::nullopt}, false,
       R"("foreign")"},
  };
  for (const auto& c : cases) {
    Json payload = c.stored;
    EXPECT_EQ(rewrite_session_ids(payload, c.ids, "T"), c.changed) << c.after;
    EXPECT_EQ(payload.dump(), c.after);
  }
}

// with_new_text replaces text and sets updated_at. All other keys, including unknown ones such as
// extra, are kept.
TEST(MemoryPayload, DirectUpdateKeepsEveryOtherKey) {
  const Json stored = {{"text", 1}, {"created_at", "C"}, {"role", "user"}, {"extra", true}};
  EXPECT_EQ(with_new_text(stored, "n", "T").dump(),
            R"({"created_at":"C","extra":true,"role":"user","text":"n","updated_at":"T"})");
  EXPECT_EQ(with_new_text(Json(nullptr), "n", "T").dump(), R"({"text":"n","updated_at":"T"})");
  // A non-string text (here 1) reads as nullopt, while an empty string comes back as "".
  EXPECT_EQ(stored_text(stored), std::nullopt);
  EXPECT_EQ(stored_text(Json{{"text", ""}}), "");
}

// Rendering writes "role: content\n" for each message verbatim, with no trimming or case change.
// Only the exact role "system" is dropped, so "System" and "system " survive.
TEST(Messages, RenderingAndSystemFilter) {
  const std::vector<ChatMessage> messages = {
      {"system", "A"}, {"user", "B"}, {"System", "C"}, {"system ", "D"}, {"user", " e\n"}};
  EXPECT_EQ(render_conversation(messages), "system: A\nuser: B\nSystem: C\nsystem : D\nuser:  e\n");
  EXPECT_EQ(render_conversation({}), "");
  auto kept = non_system_messages(messages);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].content, "B");
  EXPECT_EQ(kept[1].role, "System");
  EXPECT_EQ(kept[2].role, "system ");
  EXPECT_EQ(kept[3].content, " e\n");
}

}  // namespace
}  // namespace kolv::store
