// The records that the engine, the stores, graph memory and the Python boundary exchange.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/core/uuid.hpp"

namespace kolv::core {

using Json = nlohmann::json;  // objects keep their keys sorted

// The three optional ids are either present or absent, and an absent id (std::nullopt) is a
// different value from an empty string. score is optional as well, so an item may carry no score.
struct MemoryItem {
  Uuid id;
  std::string text;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  Json metadata;  // null when none was stored
  std::string created_at;
  std::string updated_at;
  std::optional<float> score;
};

// An engaged metadata that holds JSON null is a different state from an absent one, so the filter
// can tell the two apart.
struct MemoryFilter {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<Json> metadata;
};

// The underlying values run 0 to 3 in the order Add, Update, Delete, None.
enum class MemoryAction : std::uint8_t { Add, Update, Delete, None };

// "ADD", "UPDATE", "DELETE" or "NONE".
std::string_view action_text(MemoryAction action);
// Exact, case-sensitive reading of the four words.
std::optional<MemoryAction> action_from_text(std::string_view text);

// action defaults to Add, so a result built by default reports an addition until it is set.
struct MemoryActionResult {
  Uuid id;
  MemoryAction action = MemoryAction::Add;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// id identifies this event, and memory_id identifies the memory it changed. old_value and
// new_value may each be absent.
struct MemoryEvent {
  Uuid id;
  Uuid memory_id;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  MemoryAction action = MemoryAction::Add;
  std::string created_at;
};

struct GraphRelation {
  std::string source;
  std::string relationship;
  std::string destination;
  // The defaulted equality compares source, relationship and destination byte for byte, so
  // relations that differ only in letter case are unequal.
  friend bool operator==(const GraphRelation&, const GraphRelation&) = default;
};

struct AddResult {
  std::vector<MemoryActionResult> results;
  std::vector<GraphRelation> relations;
};

struct SearchResult {
  std::vector<MemoryItem> memories;
  std::vector<GraphRelation> relations;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

struct Fact {
  std::string text;
};

}  // namespace kolv::core

namespace kolv {
using core::AddResult;
using core::ChatMessage;
using core::Fact;
using core::GraphRelation;
using core::Json;
using core::MemoryAction;
using core::MemoryActionResult;
using core::MemoryEvent;
using core::MemoryFilter;
using core::MemoryItem;
using core::SearchResult;
using core::Uuid;
}  // namespace kolv
