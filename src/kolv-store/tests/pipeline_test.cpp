/*
 * Tests the fact-extraction helpers: parsing the model's fact reply and the exact wording of its
 * errors, choosing between the agent and user extraction prompts, building the two-message
 * extraction request, and writing memories and facts as JSON text. fact_failure rebuilds the
 * expected error text, so each failure case needs only a reason and a column.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include "prompts.hpp"

namespace kolv::store {
namespace {

// The column counts in the cleaned reply, but Raw quotes the reply as it was received.
std::string fact_failure(std::string_view reason, std::size_t column, std::string_view raw) {
  return "Serialization error: JSON parse error: " + std::string(reason) + " at line 1 column " +
         std::to_string(column) + "\nRaw: " + std::string(raw);
}

TEST(ParseJsonResponse, ReadsFacts) {
  struct Case {
    std::string reply;
    std::vector<std::string> facts;
  };
  const Case cases[] = {
      {R"({"facts": ["Likes tea", "Lives in Oslo"]})", {"Likes tea", "Lives in Oslo"}},
      {"```json\n{\"facts\": [\"a\"]}\n```", {"a"}},
      {"  \n{\"facts\": []}\n  ", {}},
      {R"({"facts": ["a"], "note": 1})", {"a"}},
      {R"({"facts": ["a", "a", ""]})", {"a", "a", ""}},
      {R"([["x"]])", {"x"}},
      {R"({"facts": ["caf\u00e9 \"quoted\""]})", {"caf\xc3\xa9 \"quoted\""}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_response(c.reply);
    ASSERT_TRUE(parsed) << c.reply << "\n" << parsed.error().display();
    EXPECT_EQ(parsed->facts, c.facts) << c.reply;
  }
}

// In {"fact": []} the error sits at column 12, the closing brace, where the missing field is
// noticed. Empty or whitespace-only replies report column 0. A text prefix or an uppercase JSON
// fence is not stripped, so parsing fails on the first character at column 1.
TEST(ParseJsonResponse, FailuresQuoteTheReplyAsReceived) {
  struct Case {
    std::string reply;
    std::string reason;
    std::size_t column;  // in the cleaned text
  };
  const Case cases[] = {
      {R"({"fact": []})", "missing field `facts`", 12},
      {R"({"facts": 3})", "invalid type: integer `3`, expected a sequence", 11},
      {R"({"facts": ["a", 2]})", "invalid type: integer `2`, expected a string", 17},
      {R"({"facts": [], "facts": []})", "duplicate field `facts`", 21},
      {"[]", "invalid length 0, expected struct FactExtractionOutput with 1 element", 2},
      {"", "EOF while parsing a value", 0},
      {"  \n\t ", "EOF while parsing a value", 0},
      {R"(Facts: {"facts": []})", "expected value", 1},
      {"```JSON\n{\"facts\": []}\n```", "expected value", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_response(c.reply);
    ASSERT_FALSE(parsed) << c.reply;
    // Every parse failure is a Serialization error.
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(parsed.error().display(), fact_failure(c.reason, c.column, c.reply)) << c.reply;
  }
}

// The assistant role must match exactly, so "Assistant" does not count. An empty agent id still
// counts as present.
TEST(ShouldUseAgentExtraction, NeedsAnAgentIdAndAnAssistantMessage) {
  const std::vector<ChatMessage> with_assistant = {{"user", "hi"}, {"assistant", "hello"}};
  const std::vector<ChatMessage> capital = {{"user", "hi"}, {"Assistant", "hello"}};
  EXPECT_TRUE(should_use_agent_extraction(std::string("a1"), with_assistant));
  EXPECT_TRUE(should_use_agent_extraction(std::string(), with_assistant));
  EXPECT_FALSE(should_use_agent_extraction(std::nullopt, with_assistant));
  EXPECT_FALSE(should_use_agent_extraction(std::string("a1"), capital));
  EXPECT_FALSE(should_use_agent_extraction(std::string("a1"), {}));
}

// With a default config the agent prompt is chosen when agent extraction applies. A custom prompt,
// even an empty one, is used as is.
TEST(FactExtractionPrompt, CustomPromptWinsOverBothDefaults) {
  const std::vector<ChatMessage> with_assistant = {{"assistant", "hello"}};
  config::MemoryEngineConfig config;
  EXPECT_EQ(fact_extraction_prompt(config, std::string("a"), with_assistant),
            AGENT_FACT_EXTRACTION_PROMPT);
  EXPECT_EQ(fact_extraction_prompt(config, std::nullopt, with_assistant), FACT_EXTRACTION_PROMPT);
  config.custom_fact_extraction_prompt = "";
  EXPECT_EQ(fact_extraction_prompt(config, std::string("a"), with_assistant), "");
}

// The date sentence follows the prompt after a line feed, and the conversation is prefixed with
// "Input:\n".
TEST(FactExtractionMessages, SystemPromptWithDateAndInputWrapper) {
  auto messages = fact_extraction_messages("P", "2025-03-04", "user: a\nassistant: b");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, "P\nToday's date is 2025-03-04.");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "Input:\nuser: a\nassistant: b");
}

TEST(WriteMemoryList, IndentedWithStandardEscapes) {
  Json list = Json::array();
  list.push_back(Json{{"id", "0"}, {"text", "say \"hi\"\\\n\ttab\x01 caf\xc3\xa9 / \x7f"}});
  list.push_back(Json{{"text", "b"}, {"id", "1"}});
  auto text = write_memory_list(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n  {\n    \"id\": \"0\",\n    \"text\": \"say \\\"hi\\\"\\\\\\n\\ttab\\u0001 "
            "caf\xc3\xa9 / "
            "\x7f\"\n  },\n  {\n    \"id\": \"1\",\n    \"text\": \"b\"\n  }\n]");
  EXPECT_EQ(*write_memory_list(Json::array()), "[]");
}

// Facts are written compact with no spaces. Text that is not UTF-8 yields a Json-kind error whose
// detail carries the writer's message.
TEST(WriteFacts, CompactArrayAndWriterFailures) {
  const std::vector<Fact> facts = {{"Likes tea"}, {"Says \"hi\""}};
  EXPECT_EQ(*write_facts(facts), R"(["Likes tea","Says \"hi\""])");
  EXPECT_EQ(*write_facts({}), "[]");
  // Text that is not UTF-8 cannot be written: a JSON error carrying the writer's message.
  const std::vector<Fact> broken = {{"bad \xff byte"}};
  auto failed = write_facts(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Json);
  EXPECT_NE(failed.error().detail().find("invalid UTF-8 byte"), std::string::npos)
      << failed.error().detail();
}

}  // namespace
}  // namespace kolv::store
