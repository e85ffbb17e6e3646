/*
 * Checks the fixed prompt texts by byte size, opening sentence and one contained phrase. It then
 * checks how build_update_memory_prompt assembles instructions, the memory section, the facts
 * section and the reply format. The expected strings reuse the frame constants kTail and
 * kFactsIntro, so only the assembly and the memory-section wording are under test.
 */
#include "prompts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolv::store {
namespace {

// The fixed frame of every assembled update prompt, from its one source.
const std::string kTail(UPDATE_PROMPT_REPLY_FORMAT);
const std::string kFactsIntro(UPDATE_PROMPT_FACTS_INTRO);

// The byte sizes pin each text exactly, so any edit to a prompt, even whitespace, must update its
// size here.
TEST(Prompts, FixedTextsHaveTheirSizesAndOpeningSentences) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
    std::string_view opening;
    std::string_view contains;
  };
  const Case cases[] = {
      {FACT_EXTRACTION_PROMPT, 3498,
       "You are a Personal Information Organizer, specialized in accurately storing facts, user "
       "memories, and preferences.",
       "Return the facts and preferences in a json format as shown above."},
      {AGENT_FACT_EXTRACTION_PROMPT, 3294,
       "You are an Assistant Information Organizer, specialized in accurately storing facts, "
       "preferences, and characteristics about the AI assistant from conversations.",
       "Return the facts and preferences in a JSON format as shown above."},
      {UPDATE_MEMORY_PROMPT, 5322,
       "You are a smart memory manager which controls the memory of a system.",
       "There are specific guidelines to select which operation to perform:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_TRUE(c.text.starts_with(c.opening)) << c.opening;
    EXPECT_NE(c.text.find(c.contains), std::string_view::npos) << c.contains;
    EXPECT_TRUE(c.text.ends_with("\n"));
  }
  // The frame around the memories and the facts.
  const Case frame[] = {
      {UPDATE_PROMPT_FACTS_INTRO, 196,
       "\n\nThe new retrieved facts are mentioned in the triple backticks.",
       "determine whether these facts should be added, updated, or deleted in the memory.\n\n"},
      {UPDATE_PROMPT_REPLY_FORMAT, 943,
       "\n\nYou must return your response in the following JSON structure only:\n\n{\n",
       "\"old_memory\" : \"<Old memory content, required only for UPDATE>\"\n"},
  };
  // Both frame pieces open with a blank line. They are not checked for a trailing line feed, since
  // the reply format ends with its closing sentence instead.
  for (const auto& c : frame) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_TRUE(c.text.starts_with(c.opening)) << c.opening;
    EXPECT_NE(c.text.find(c.contains), std::string_view::npos) << c.contains;
  }
  EXPECT_TRUE(
      UPDATE_PROMPT_REPLY_FORMAT.ends_with("\n\nDo not return anything except the JSON format."));
  // Both extraction prompts share these section headings.
  for (auto text : {FACT_EXTRACTION_PROMPT, AGENT_FACT_EXTRACTION_PROMPT}) {
    EXPECT_NE(text.find("Here are some few shot examples:"), std::string_view::npos);
    EXPECT_NE(text.find("Remember the following:"), std::string_view::npos);
    EXPECT_NE(text.find("Types of Information to Remember:"), std::string_view::npos);
  }
  // The examples of the update instructions show JSON with a blank on both sides of colons.
  EXPECT_NE(UPDATE_MEMORY_PROMPT.find("\"event\" : \"UPDATE\",\n"), std::string_view::npos);
  EXPECT_NE(UPDATE_MEMORY_PROMPT.find("\"old_memory\" : "), std::string_view::npos);
}

// With the built-in instructions the order is: instructions, the memory heading, the memories in a
// ``` fence, the facts intro, the facts in a ``` fence, then the reply format.
TEST(BuildUpdateMemoryPrompt, AssemblesTheFrameAroundMemoriesAndFacts) {
  const std::string memories = "[\n  {\n    \"id\": \"0\",\n    \"text\": \"Likes tea\"\n  }\n]";
  const std::string facts = R"(["Likes coffee"])";
  EXPECT_EQ(build_update_memory_prompt(std::nullopt, memories, facts),
            std::string(UPDATE_MEMORY_PROMPT) +
                "\n\nBelow is the current content of my memory:\n\n```\n" + memories + "\n```" +
                kFactsIntro + "```\n" + facts + "\n```" + kTail);
}

// Only "[]" turns into "Current memory is empty." with no fence. "[ ]" is shown fenced as given,
// and "" gives an empty fence "```\n\n```". A custom prompt replaces the built-in instructions
// entirely.
TEST(BuildUpdateMemoryPrompt, EmptyMemoryAndCustomInstructions) {
  const std::string facts = R"(["a","b"])";
  // Only the exact two characters "[]" count as an empty memory.
  EXPECT_EQ(
      build_update_memory_prompt(std::string("Decide."), "[]", facts),
      "Decide.\n\nCurrent memory is empty." + kFactsIntro + "```\n" + facts + "\n```" + kTail);
  EXPECT_EQ(build_update_memory_prompt(std::string("X"), "[ ]", facts),
            "X\n\nBelow is the current content of my memory:\n\n```\n[ ]\n```" + kFactsIntro +
                "```\n" + facts + "\n```" + kTail);
  EXPECT_EQ(build_update_memory_prompt(std::string("X"), "", facts),
            "X\n\nBelow is the current content of my memory:\n\n```\n\n```" + kFactsIntro +
                "```\n" + facts + "\n```" + kTail);
  // An empty custom prompt replaces the instructions too.
  EXPECT_TRUE(build_update_memory_prompt(std::string(), "[]", facts)
                  .starts_with("\n\nCurrent memory is empty.\n\nThe new retrieved facts"));
  // The built-in instructions end with a line feed: three before the memory section.
  EXPECT_NE(build_update_memory_prompt(std::nullopt, "[]", facts).find("\n\n\nCurrent memory"),
            std::string::npos);
}

}  // namespace
}  // namespace kolv::store
