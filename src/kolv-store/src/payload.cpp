/*
 * Builds, edits and reads the JSON payload stored beside each memory vector. new_memory_payload
 * writes the keys for a fresh memory. updated_by_decision, rewrite_session_ids and with_new_text
 * edit a stored payload instead of replacing it. stored_text and payload_to_memory_item read it
 * back, treating a missing key and a value of the wrong type alike, so a damaged payload reads as
 * empty fields rather than an error.
 */
#include "kolv/store/payload.hpp"

namespace kolv::store {

namespace {

Json id_value(const OptText& id) {
  // An absent id is written as JSON null, so a new payload always has all three id keys.
  return id ? Json(*id) : Json(nullptr);
}

// Edits start from an object: a stored null (or any non-object, never written by the engine)
// counts as an empty payload.
Json as_object(Json payload) {
  return payload.is_object() ? std::move(payload) : Json::object();
}

const Json* member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

OptText string_member(const Json& payload, const char* key) {
  const Json* v = member(payload, key);
  // A value of any other type, null included, reads as absent.
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

Json new_memory_payload(std::string_view text, const ScopeIds& ids, const std::string& timestamp,
                        const std::optional<Json>& metadata, const OptText& role) {
  Json payload = Json::object();
  payload["text"] = std::string(text);
  payload["user_id"] = id_value(ids.user_id);
  payload["agent_id"] = id_value(ids.agent_id);
  payload["run_id"] = id_value(ids.run_id);
  // Both timestamps start equal.
  payload["created_at"] = timestamp;
  payload["updated_at"] = timestamp;
  // Metadata and role keys are left out, not nulled, when they are not given.
  if (metadata) payload["metadata"] = *metadata;
  if (role) payload["role"] = *role;
  return payload;
}

Json updated_by_decision(Json stored, std::string_view text, const ScopeIds& ids,
                         const std::string& timestamp, const std::optional<Json>& metadata) {
  Json payload = as_object(std::move(stored));
  payload["text"] = std::string(text);
  // Ids not given keep their stored value; a given id overwrites it.
  if (ids.user_id) payload["user_id"] = *ids.user_id;
  if (ids.agent_id) payload["agent_id"] = *ids.agent_id;
  if (ids.run_id) payload["run_id"] = *ids.run_id;
  if (metadata) payload["metadata"] = *metadata;
  // created_at is never touched by an edit.
  payload["updated_at"] = timestamp;
  return payload;
}

bool rewrite_session_ids(Json& payload, const ScopeIds& ids, const std::string& timestamp) {
  // Only objects are edited: the engine writes no other payload, and rewriting a foreign one
  // would drop what it holds.
  if (!payload.is_object()) return false;
  bool changed = false;
  auto rewrite = [&](const char* key, const OptText& id) {
    if (!id) return;
    // A stored null or number reads as nullopt, differs from the given id and is replaced.
    if (string_member(payload, key) == id) return;
    payload[key] = *id;
    changed = true;
  };
  rewrite("agent_id", ids.agent_id);
  rewrite("run_id", ids.run_id);
  // updated_at moves only when an id was rewritten.
  if (changed) payload["updated_at"] = timestamp;
  return changed;
}

Json with_new_text(Json stored, std::string_view text, const std::string& timestamp) {
  Json payload = as_object(std::move(stored));
  payload["text"] = std::string(text);
  payload["updated_at"] = timestamp;
  return payload;
}

OptText stored_text(const Json& payload) {
  return string_member(payload, "text");
}

MemoryItem payload_to_memory_item(const Uuid& id, const Json& payload, std::optional<float> score) {
  MemoryItem item;
  item.id = id;
  // Missing or non-string text and timestamps read as empty strings, while ids read as nullopt.
  item.text = string_member(payload, "text").value_or("");
  item.user_id = string_member(payload, "user_id");
  item.agent_id = string_member(payload, "agent_id");
  item.run_id = string_member(payload, "run_id");
  const Json* metadata = member(payload, "metadata");
  // Any metadata value is passed through as it is, and missing metadata becomes null.
  item.metadata = metadata ? *metadata : Json(nullptr);
  item.created_at = string_member(payload, "created_at").value_or("");
  item.updated_at = string_member(payload, "updated_at").value_or("");
  item.score = score;
  return item;
}

}  // namespace kolv::store
