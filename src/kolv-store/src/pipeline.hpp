// The model steps of an add with inference: fact extraction and the update decision, the
// prompt choice and the readers and writers of the JSON they exchange with the LLM.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/dedup/scorer.hpp"
#include "kolv/llm/client.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::store {

inline constexpr std::string_view kPipelineTarget = "kolv_store::pipeline";

struct FactExtractionOutput {
  std::vector<std::string> facts;
};

// Reads the fact reply after clean_reply; a failure is "JSON parse error: {}\nRaw: {}"
// (Serialization) with the reply as received.
Result<FactExtractionOutput> parse_json_response(std::string_view raw);

// True when an agent id is given (the empty text too) and some message has the role
// "assistant", exactly.
bool should_use_agent_extraction(const std::optional<std::string>& agent_id,
                                 std::span<const ChatMessage> messages);

// The configured custom prompt, else the agent or the user fact-extraction prompt.
std::string_view fact_extraction_prompt(const config::MemoryEngineConfig& config,
                                        const std::optional<std::string>& agent_id,
                                        std::span<const ChatMessage> messages);

// System "{prompt}\nToday's date is {date}." and user "Input:\n{conversation}".
std::vector<llm::LlmMessage> fact_extraction_messages(std::string_view prompt,
                                                      std::string_view date,
                                                      std::string_view conversation);

// The memory list shown to the LLM, indented by two spaces per level, and the facts as a
// compact array; a writer failure (text that is not UTF-8) is a JSON error.
Result<std::string> write_memory_list(const Json& list);
Result<std::string> write_facts(std::span<const Fact> facts);

// Asks the LLM for the facts of a conversation (JSON reply format) and reads them.
Task<std::vector<Fact>> extract_facts(llm::LlmClient& llm, std::vector<llm::LlmMessage> messages,
                                      telemetry::SpanId span);

// Asks the LLM what to do with the facts: one user message holding the whole prompt.
Task<dedup::MemoryUpdateResponse> decide_memory_updates(llm::LlmClient& llm, std::string prompt,
                                                        telemetry::SpanId span);

}  // namespace kolv::store
