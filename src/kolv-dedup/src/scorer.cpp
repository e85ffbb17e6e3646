#include "kolv/dedup/scorer.hpp"

#include <array>

#include "kolv/dedup/record_reader.hpp"
#include "kolv/dedup/reply_text.hpp"

namespace kolv::dedup {

namespace {

constexpr std::array<FieldSpec, 1> kResponseFields = {{{"memory"}}};
constexpr std::array<FieldSpec, 4> kDecisionFields = {
    {{"id"}, {"text"}, {"event"}, {"old_memory", /*optional=*/true}}};

ReadResult<void> read_decision(RecordReader& reader, MemoryDecision& d) {
  return reader.read_record("MemoryDecision", kDecisionFields, [&](std::size_t field) {
    switch (field) {
      case 0: {
        auto v = core::read_string(reader.cursor());
        if (!v) return ReadResult<void>(std::unexpected(v.error()));
        d.id = std::move(*v);
        return ReadResult<void>{};
      }
      case 1: {
        auto v = core::read_string(reader.cursor());
        if (!v) return ReadResult<void>(std::unexpected(v.error()));
        d.text = std::move(*v);
        return ReadResult<void>{};
      }
      case 2: {
        auto v = core::read_memory_action(reader.cursor());
        if (!v) return ReadResult<void>(std::unexpected(v.error()));
        d.event = *v;
        return ReadResult<void>{};
      }
      default: {
        auto v = core::read_optional(reader.cursor(), core::read_string);
        if (!v) return ReadResult<void>(std::unexpected(v.error()));
        d.old_memory = std::move(*v);
        return ReadResult<void>{};
      }
    }
  });
}

ReadResult<MemoryUpdateResponse> read_response(std::string_view text) {
  RecordReader reader(text);
  MemoryUpdateResponse out;
  auto read = reader.read_record("MemoryUpdateResponse", kResponseFields, [&](std::size_t) {
    out.memory.clear();
    return reader.read_sequence([&] {
      MemoryDecision d;
      auto r = read_decision(reader, d);
      if (r) out.memory.push_back(std::move(d));
      return r;
    });
  });
  if (!read) return std::unexpected(read.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace

Result<MemoryUpdateResponse> parse_memory_update_response(std::string_view raw) {
  if (auto first = read_response(raw)) return std::move(*first);
  auto second = read_response(clean_reply(raw));
  if (second) return std::move(*second);
  return fail(KolvError::serialization("Failed to parse memory update response: " +
                                       second.error().display() + "\nRaw: " + std::string(raw)));
}

std::vector<ExistingMemory> deduplicate_memories(std::vector<Candidate> candidates) {
  std::vector<Candidate> kept;
  std::unordered_map<Uuid, std::size_t> position;
  for (auto& c : candidates) {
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
  auto it = map_.find(std::string(small_id));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::pair<Json, IdMapping> build_existing_memory_dict(const std::vector<ExistingMemory>& memories) {
  Json list = Json::array();
  IdMapping mapping;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    std::string small_id = std::to_string(i);
    mapping.insert(small_id, memories[i].id);
    list.push_back(Json{{"id", std::move(small_id)}, {"text", memories[i].text}});
  }
  return {std::move(list), std::move(mapping)};
}

}  // namespace kolv::dedup
