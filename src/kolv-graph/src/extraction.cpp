/*
 * Asks the LLM for entities, for relations and for contradicted relations, and reads each JSON
 * reply into typed records. ask sends a system prompt and a user message through llm::ask_json,
 * with the matching parse_json_response specialization as its parser. Each specialization reads an
 * object with one list key whose elements are records of required string fields. The three extract
 * functions build the user message, run ask, return a failed reply as the error, and move the
 * parsed items into graph records.
 */
#include "extraction.hpp"

#include <array>

#include "kolv/core/json_reader.hpp"
#include "kolv/dedup/reply_text.hpp"
#include "kolv/graph/prompts.hpp"
#include "kolv/llm/json_reply.hpp"

namespace kolv::graph {

namespace {

using core::field;
using core::JsonCursor;
using core::Presence;
using core::ReadResult;
using core::RecordField;

// Where the other LLM reply readers place a repeated key.
constexpr auto kDuplicateAt = core::DuplicatePlacement::AfterClose;

// A named reader for string fields, handed to field() for each of them.
ReadResult<std::string> read_text(JsonCursor& c) {
  return core::read_string(c);
}

ReadResult<RawEntity> read_raw_entity(JsonCursor& c) {
  // Static, so each field table is built once and shared by every call.
  static const std::array<RecordField<RawEntity>, 2> fields = {
      field("entity", Presence::Required, &RawEntity::entity, read_text),
      field("entity_type", Presence::Required, &RawEntity::entity_type, read_text),
  };
  return core::read_record<RawEntity>(c, "RawEntity", fields, {}, kDuplicateAt);
}

// Reads the three required strings straight into a GraphRelation; both relation replies and
// deletion replies use it.
ReadResult<GraphRelation> read_raw_relation(JsonCursor& c) {
  static const std::array<RecordField<GraphRelation>, 3> fields = {
      field("source", Presence::Required, &GraphRelation::source, read_text),
      field("relationship", Presence::Required, &GraphRelation::relationship, read_text),
      field("destination", Presence::Required, &GraphRelation::destination, read_text),
  };
  return core::read_record<GraphRelation>(c, "RawRelation", fields, {}, kDuplicateAt);
}

// An output record: one list key, absent meaning an empty list.
template <class Output, class Element, class ReadElement>
ReadResult<Output> read_output(JsonCursor& c, std::string_view name, std::string_view key,
                               std::vector<Element> Output::*member, ReadElement read_element) {
  // Not static, because its key and member differ between the three outputs. Presence::Defaulted
  // makes a reply without the key an empty list.
  const std::array<RecordField<Output>, 1> fields = {
      field(key, Presence::Defaulted, member, core::list_of(read_element)),
  };
  return core::read_record<Output>(c, name, fields, {}, kDuplicateAt);
}

// Every reply that fails to parse becomes a graph error whose message starts with this prefix.
constexpr dedup::ReplyFailure kReplyFailure{&KolvError::graph, "JSON parse error: "};

template <class Output>
Task<Output> ask(llm::LlmClient& llm, std::string_view system, std::string user,
                 std::string_view event_message, telemetry::SpanId span) {
  const std::array<llm::LlmMessage, 2> messages = {llm::LlmMessage::system(std::string(system)),
                                                   llm::LlmMessage::user(std::move(user))};
  // The raw reply is recorded as an event with this message, under the extraction target and the
  // given span.
  const llm::RawReplyEvent event{kExtractionTarget, event_message, "raw"};
  co_return co_await llm::ask_json(llm, messages, span, event, &parse_json_response<Output>);
}

}  // namespace

template <>
Result<EntityExtractionOutput> parse_json_response(std::string_view raw) {
  return dedup::read_reply(
      raw,
      [](JsonCursor& c) {
        return read_output(c, "EntityExtractionOutput", "entities",
                           &EntityExtractionOutput::entities, read_raw_entity);
      },
      kReplyFailure);
}

template <>
Result<RelationExtractionOutput> parse_json_response(std::string_view raw) {
  return dedup::read_reply(
      raw,
      [](JsonCursor& c) {
        return read_output(c, "RelationExtractionOutput", "relations",
                           &RelationExtractionOutput::relations, read_raw_relation);
      },
      kReplyFailure);
}

template <>
Result<DeletionOutput> parse_json_response(std::string_view raw) {
  return dedup::read_reply(
      raw,
      [](JsonCursor& c) {
        return read_output(c, "DeletionOutput", "deletions", &DeletionOutput::deletions,
                           read_raw_relation);
      },
      kReplyFailure);
}

// E.g. entities Alice and Bob with text "hi" give "Entities: Alice, Bob\nText: hi"; with no
// entities the message reads "Entities: \nText: hi".
std::string relation_user_message(std::span<const Entity> entities, std::string_view text) {
  std::string out = "Entities: ";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) out += ", ";
    out += entities[i].name;
  }
  out += "\nText: ";
  out += text;
  return out;
}

// One "source -- relationship -- destination" line per stored triple, scores ignored; e.g. (Alice,
// likes, tea) and new text "x" give "Here are the existing memories:\nAlice -- likes -- tea\n\nNew
// Information:\nx".
std::string deletion_user_message(std::span<const GraphSearchResult> existing,
                                  std::string_view new_text) {
  std::string out = "Here are the existing memories:\n";
  for (std::size_t i = 0; i < existing.size(); ++i) {
    if (i) out += '\n';
    const GraphRelation& t = existing[i].triple;
    out += t.source;
    out += " -- ";
    out += t.relationship;
    out += " -- ";
    out += t.destination;
  }
  out += "\n\nNew Information:\n";
  out += new_text;
  return out;
}

Task<std::vector<Entity>> extract_entities(llm::LlmClient& llm, std::string_view text,
                                           const std::optional<std::string>& custom_prompt,
                                           telemetry::SpanId span) {
  // The custom prompt, when present, replaces the fixed entity prompt; the text alone is the user
  // message.
  const std::string_view system =
      custom_prompt ? std::string_view(*custom_prompt) : ENTITY_EXTRACTION_PROMPT;
  auto reply = co_await ask<EntityExtractionOutput>(llm, system, std::string(text),
                                                    "entity extraction response", span);
  // A failed ask, whether the LLM call or the parse, ends here with its error.
  if (!reply) co_return fail(std::move(reply.error()));
  std::vector<Entity> entities;
  entities.reserve(reply->entities.size());
  for (auto& raw : reply->entities) {
    // Only name and type come from the reply; embedding and created_at stay empty and mentions
    // stays 0.
    Entity e;
    e.name = std::move(raw.entity);
    e.entity_type = std::move(raw.entity_type);
    entities.push_back(std::move(e));
  }
  co_return entities;
}

Task<std::vector<Relation>> extract_relations(llm::LlmClient& llm, std::string_view text,
                                              std::span<const Entity> entities,
                                              const std::optional<std::string>& custom_prompt,
                                              telemetry::SpanId span) {
  // A custom prompt replaces the relation prompt too, so both extraction calls then get the same
  // system text.
  const std::string_view system =
      custom_prompt ? std::string_view(*custom_prompt) : RELATION_EXTRACTION_PROMPT;
  auto reply = co_await ask<RelationExtractionOutput>(
      llm, system, relation_user_message(entities, text), "relation extraction response", span);
  if (!reply) co_return fail(std::move(reply.error()));
  std::vector<Relation> relations;
  relations.reserve(reply->relations.size());
  for (auto& raw : reply->relations) {
    Relation r;
    // The triple is taken as parsed; created_at stays empty, mentions 0 and valid true.
    r.triple = std::move(raw);
    relations.push_back(std::move(r));
  }
  co_return relations;
}

Task<std::vector<GraphRelation>> extract_deletions(llm::LlmClient& llm,
                                                   std::span<const GraphSearchResult> existing,
                                                   std::string_view new_text,
                                                   telemetry::SpanId span) {
  // The deletion prompt is always the fixed one; custom_prompt does not reach this call.
  auto reply =
      co_await ask<DeletionOutput>(llm, DELETION_PROMPT, deletion_user_message(existing, new_text),
                                   "deletion extraction response", span);
  if (!reply) co_return fail(std::move(reply.error()));
  // The triples are returned as the LLM wrote them, with no check against the existing ones.
  co_return std::move(reply->deletions);
}

}  // namespace kolv::graph
