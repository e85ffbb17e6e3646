// Entity, relation and contradiction extraction with the graph LLM, and the readers of its
// JSON replies.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/graph/types.hpp"
#include "kolv/llm/client.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::graph {

inline constexpr std::string_view kExtractionTarget = "kolv_graph::extraction";

struct RawEntity {
  std::string entity;
  std::string entity_type;
};

struct EntityExtractionOutput {
  std::vector<RawEntity> entities;
};

// The LLM writes each relation as the triple alone; its errors name the record "RawRelation".
struct RelationExtractionOutput {
  std::vector<GraphRelation> relations;
};

struct DeletionOutput {
  std::vector<GraphRelation> deletions;
};

// Reads one reply record from the LLM's text after clean_reply; a failure is the graph kind
// "JSON parse error: {}\nRaw: {}" holding the reader's message and the reply as received.
template <class Record>
Result<Record> parse_json_response(std::string_view raw);

template <>
Result<EntityExtractionOutput> parse_json_response(std::string_view raw);
template <>
Result<RelationExtractionOutput> parse_json_response(std::string_view raw);
template <>
Result<DeletionOutput> parse_json_response(std::string_view raw);

// "Entities: {names joined by ", "}\nText: {text}".
std::string relation_user_message(std::span<const Entity> entities, std::string_view text);
// The stored relations as "source -- relationship -- destination" lines, then the new text.
std::string deletion_user_message(std::span<const GraphSearchResult> existing,
                                  std::string_view new_text);

// Each makes one chat call (JSON reply format) with a system and a user message, logs the
// reply at DEBUG under `span`, and converts the reply one to one, in its order.
Task<std::vector<Entity>> extract_entities(llm::LlmClient& llm, std::string_view text,
                                           const std::optional<std::string>& custom_prompt,
                                           telemetry::SpanId span);
Task<std::vector<Relation>> extract_relations(llm::LlmClient& llm, std::string_view text,
                                              std::span<const Entity> entities,
                                              const std::optional<std::string>& custom_prompt,
                                              telemetry::SpanId span);
Task<std::vector<GraphRelation>> extract_deletions(llm::LlmClient& llm,
                                                   std::span<const GraphSearchResult> existing,
                                                   std::string_view new_text,
                                                   telemetry::SpanId span);

}  // namespace kolv::graph
