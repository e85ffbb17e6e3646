// The memory payload: the JSON object stored with each vector. Its writers (new memories,
// edits by the update decision and by a direct update) and its one reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kolv/core/types.hpp"

namespace kolv::store {

using OptText = std::optional<std::string>;

// The scope ids an add writes into its memories; absent ones are written as null.
struct ScopeIds {
  OptText user_id;
  OptText agent_id;
  OptText run_id;

  // The filter of the scope: the three ids and no metadata condition.
  MemoryFilter filter() const { return MemoryFilter{user_id, agent_id, run_id, std::nullopt}; }
};

// A new memory: "text", the three ids or null, "created_at" and "updated_at" both `timestamp`,
// "metadata" only when given (JSON null included) and "role" only when given.
Json new_memory_payload(std::string_view text, const ScopeIds& ids, const std::string& timestamp,
                        const std::optional<Json>& metadata, const OptText& role = std::nullopt);

// An update decided by the LLM edits the stored payload: it sets "text" and "updated_at", the
// ids the add gave and "metadata" when the add carried it; every other key stays.
Json updated_by_decision(Json stored, std::string_view text, const ScopeIds& ids,
                         const std::string& timestamp, const std::optional<Json>& metadata);

// A NONE decision rewrites "agent_id" and "run_id" where the add gave one that differs from
// the stored value, and then "updated_at". False when nothing was set (payload untouched);
// a payload that is not an object is never edited.
bool rewrite_session_ids(Json& payload, const ScopeIds& ids, const std::string& timestamp);

// A direct update: "text" and "updated_at" set, every other key kept.
Json with_new_text(Json stored, std::string_view text, const std::string& timestamp);

// The stored "text" when it is a JSON string.
OptText stored_text(const Json& payload);

// The one reader of payloads: keys of another JSON type read as missing, and a payload that is
// not an object gives every default.
MemoryItem payload_to_memory_item(const Uuid& id, const Json& payload, std::optional<float> score);

}  // namespace kolv::store
