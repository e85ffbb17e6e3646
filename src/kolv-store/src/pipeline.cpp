/*
 * Carries out the two LLM steps of an add with inference and builds the text they need. The fact
 * step builds a system and a user message, asks through llm::ask_json and reads the reply with
 * read_fact_record. The decision step sends the finished update prompt alone and reads it with
 * parse_memory_update_response. write_memory_list and write_facts serialise the JSON placed in
 * that prompt, turning a serialiser exception into a JSON error.
 */
#include "pipeline.hpp"

#include <array>

#include "kolv/core/json_reader.hpp"
#include "kolv/dedup/reply_text.hpp"
#include "kolv/llm/json_reply.hpp"
#include "prompts.hpp"

namespace kolv::store {

namespace {

core::ReadResult<FactExtractionOutput> read_fact_record(core::JsonCursor& c) {
  // Built once on first use. The reply must hold a "facts" list of strings, and a missing key
  // fails the read.
  static const std::vector<core::RecordField<FactExtractionOutput>> fields = {
      core::field("facts", core::Presence::Required, &FactExtractionOutput::facts,
                  core::list_of(core::read_string)),
  };
  return core::read_record<FactExtractionOutput>(c, "FactExtractionOutput", fields, {},
                                                 core::DuplicatePlacement::AfterClose);
}

// Handed to ask_json with the target, message and field name used for the raw reply of each step.
constexpr llm::RawReplyEvent kFactReplyEvent{kPipelineTarget, "fact extraction response",
                                             "raw_response"};
constexpr llm::RawReplyEvent kUpdateReplyEvent{kPipelineTarget, "memory update response",
                                               "raw_response"};

Result<std::string> dump(const Json& value, int indent) {
  try {
    // An exception thrown by dump is returned as a KolvError::json result instead of escaping.
    return value.dump(indent);
  } catch (const Json::exception& e) {
    return fail(KolvError::json(e.what()));
  }
}

}  // namespace

Result<FactExtractionOutput> parse_json_response(std::string_view raw) {
  return dedup::read_reply(raw, read_fact_record,
                           {&KolvError::serialization, "JSON parse error: "});
}

bool should_use_agent_extraction(const std::optional<std::string>& agent_id,
                                 std::span<const ChatMessage> messages) {
  // Without an agent id the user prompt is always chosen, whatever the roles.
  if (!agent_id) return false;
  for (const auto& m : messages) {
    if (m.role == "assistant") return true;
  }
  return false;
}

std::string_view fact_extraction_prompt(const config::MemoryEngineConfig& config,
                                        const std::optional<std::string>& agent_id,
                                        std::span<const ChatMessage> messages) {
  // A custom prompt wins even for agent conversations.
  if (config.custom_fact_extraction_prompt) return *config.custom_fact_extraction_prompt;
  return should_use_agent_extraction(agent_id, messages) ? AGENT_FACT_EXTRACTION_PROMPT
                                                         : FACT_EXTRACTION_PROMPT;
}

std::vector<llm::LlmMessage> fact_extraction_messages(std::string_view prompt,
                                                      std::string_view date,
                                                      std::string_view conversation) {
  std::string system(prompt);
  system += "\nToday's date is ";
  system += date;
  system += '.';
  std::string user = "Input:\n";
  user += conversation;
  return {llm::LlmMessage::system(std::move(system)), llm::LlmMessage::user(std::move(user))};
}

Result<std::string> write_memory_list(const Json& list) {
  // Uses a two-space indent. An empty list comes out as "[]", which build_update_memory_prompt
  // tests for.
  return dump(list, 2);
}

Result<std::string> write_facts(std::span<const Fact> facts) {
  Json texts = Json::array();
  for (const auto& f : facts) texts.push_back(f.text);
  // Indent -1 gives one compact line, for example ["a","b"].
  return dump(texts, -1);
}

Task<std::vector<Fact>> extract_facts(llm::LlmClient& llm, std::vector<llm::LlmMessage> messages,
                                      telemetry::SpanId span) {
  auto parsed = co_await llm::ask_json(llm, messages, span, kFactReplyEvent, &parse_json_response);
  if (!parsed) co_return fail(std::move(parsed.error()));
  std::vector<Fact> facts;
  facts.reserve(parsed->facts.size());
  // Each string becomes one Fact in reply order, and nothing is filtered out.
  for (auto& text : parsed->facts) facts.push_back(Fact{std::move(text)});
  co_return facts;
}

Task<dedup::MemoryUpdateResponse> decide_memory_updates(llm::LlmClient& llm, std::string prompt,
                                                        telemetry::SpanId span) {
  // There is no system message; the whole prompt is the user turn.
  const std::array<llm::LlmMessage, 1> messages = {llm::LlmMessage::user(std::move(prompt))};
  co_return co_await llm::ask_json(llm, messages, span, kUpdateReplyEvent,
                                   &dedup::parse_memory_update_response);
}

}  // namespace kolv::store
