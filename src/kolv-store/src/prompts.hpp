// The prompt texts of the memory pipeline and the assembly of the update-decision prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolv::store {

// System prompt that extracts facts about the user from a conversation.
extern const std::string_view FACT_EXTRACTION_PROMPT;
// System prompt that extracts facts about the assistant.
extern const std::string_view AGENT_FACT_EXTRACTION_PROMPT;
// Instructions of the update decision; a configured custom prompt replaces only these.
extern const std::string_view UPDATE_MEMORY_PROMPT;
// The fixed frame of the update-decision prompt: what introduces the facts block, and the
// required reply structure with its rules that close the prompt.
extern const std::string_view UPDATE_PROMPT_FACTS_INTRO;
extern const std::string_view UPDATE_PROMPT_REPLY_FORMAT;

// The whole update-decision prompt: the instructions (the custom ones when given, also when
// empty), the existing memories ("Current memory is empty." for exactly "[]"), the new facts
// and the required reply structure.
std::string build_update_memory_prompt(const std::optional<std::string>& custom_instructions,
                                       std::string_view existing_memories,
                                       std::string_view new_facts);

}  // namespace kolv::store
