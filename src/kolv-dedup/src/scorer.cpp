/*
 * Reads the LLM's update-decision reply into MemoryDecision records through the core record
 * readers. It also merges search candidates by memory id and numbers the remaining memories with
 * small decimal ids for the prompt, keeping an IdMapping that turns reply ids back into memory
 * ids.
 */
#include "kolv/dedup/scorer.hpp"

#include <vector>

#include "kolv/core/json_reader.hpp"
#include "kolv/dedup/reply_text.hpp"

namespace kolv::dedup {

namespace {

using core::DuplicatePlacement;
using core::JsonCursor;
using core::Presence;
using core::ReadResult;

ReadResult<MemoryDecision> read_decision(JsonCursor& c) {
  // This field order is also the order of the array form, so a decision may be written ["0", "t",
  // "ADD", null].
  static const std::vector<core::RecordField<MemoryDecision>> fields = {
      core::field("id", Presence::Required, &MemoryDecision::id, core::read_string),
      core::field("text", Presence::Required, &MemoryDecision::text, core::read_string),
      core::field("event", Presence::Required, &MemoryDecision::event, core::read_memory_action),
      core::field("old_memory", Presence::Optional, &MemoryDecision::old_memory,
                  core::optional_of(core::read_string)),
  };
  return core::read_record<MemoryDecision>(c, "MemoryDecision", fields, {},
                                           DuplicatePlacement::AfterClose);
}

ReadResult<MemoryUpdateResponse> read_response_record(JsonCursor& c) {
  static const std::vector<core::RecordField<MemoryUpdateResponse>> fields = {
      core::field("memory", Presence::Required, &MemoryUpdateResponse::memory,
                  core::list_of(read_decision)),
  };
  return core::read_record<MemoryUpdateResponse>(c, "MemoryUpdateResponse", fields, {},
                                                 DuplicatePlacement::AfterClose);
}

}  // namespace

// The reply is first read as received; only if that fails is the cleaned text read, and the
// cleaned reading's error is the one reported.
Result<MemoryUpdateResponse> parse_memory_update_response(std::string_view raw) {
  return read_reply(raw, read_response_record,
                    {&KolvError::serialization, "Failed to parse memory update response: "},
                    ReplyReadings::AsReceivedThenCleaned);
}

std::vector<ExistingMemory> deduplicate_memories(std::vector<Candidate> candidates) {
  std::vector<Candidate> kept;
  std::unordered_map<Uuid, std::size_t> position;
  for (auto& c : candidates) {
    // try_emplace stores an index only on an id's first appearance, which fixes the output order.
    // A later entry replaces it only with a strictly greater score, so scores 0.7, 0.9, 0.9 keep
    // the first 0.9.
    auto [it, inserted] = position.try_emplace(c.id, kept.size());
    if (inserted) {
      kept.push_back(std::move(c));
    } else if (c.score > kept[it->second].score) {
      // NaN on either side compares false, so the earlier entry stays.
      kept[it->second] = std::move(c);
    }
  }
  std::vector<ExistingMemory> out;
  out.reserve(kept.size());
  for (auto& c : kept) out.push_back({c.id, std::move(c.text)});
  return out;
}

std::optional<Uuid> IdMapping::resolve(std::string_view small_id) const {
  // The map is keyed by std::string, so the view is copied into a string for the lookup.
  auto it = map_.find(std::string(small_id));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::pair<Json, IdMapping> build_existing_memory_dict(const std::vector<ExistingMemory>& memories) {
  Json list = Json::array();
  IdMapping mapping;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    // The small id is the decimal index, so the eleventh memory gets "10".
    std::string small_id = std::to_string(i);
    mapping.insert(small_id, memories[i].id);
    list.push_back(Json{{"id", std::move(small_id)}, {"text", memories[i].text}});
  }
  return {std::move(list), std::move(mapping)};
}

}  // namespace kolv::dedup
