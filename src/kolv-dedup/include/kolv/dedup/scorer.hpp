// The update decision's reply reader, the merging of candidate memories and the small ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/error/error.hpp"

namespace kolv::dedup {

// One element of the decision reply.
struct MemoryDecision {
  std::string id;
  std::string text;
  MemoryAction event = MemoryAction::None;
  std::optional<std::string> old_memory;
};

struct MemoryUpdateResponse {
  std::vector<MemoryDecision> memory;
};

// Reads the reply as received; when that fails, reads it again after clean_reply. A failure
// is "Failed to parse memory update response: {}\nRaw: {}" (Serialization) with the second
// reading's message and the reply as received.
Result<MemoryUpdateResponse> parse_memory_update_response(std::string_view raw);

// A stored memory found by one of the similarity searches.
struct Candidate {
  Uuid id;
  std::string text;
  float score = 0.0f;
};

struct ExistingMemory {
  Uuid id;
  std::string text;
};

// One entry per memory id, in order of first appearance; a later candidate of the same id
// wins only with a strictly greater score.
std::vector<ExistingMemory> deduplicate_memories(std::vector<Candidate> candidates);

// From the small ids shown to the LLM ("0", "1", ...) back to memory ids.
class IdMapping {
 public:
  void insert(std::string small_id, Uuid memory_id) {
    map_.insert_or_assign(std::move(small_id), memory_id);
  }
  // Exact byte match: no trimming, no numeric reading.
  std::optional<Uuid> resolve(std::string_view small_id) const;
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Uuid> map_;
};

// The JSON list [{"id": "0", "text": ...}, ...] shown to the LLM, and its id mapping.
std::pair<Json, IdMapping> build_existing_memory_dict(const std::vector<ExistingMemory>& memories);

}  // namespace kolv::dedup
