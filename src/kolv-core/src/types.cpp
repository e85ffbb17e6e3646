/*
 * Converts MemoryAction to and from its upper-case word. action_from_text matches case exactly, so
 * "add" gives nullopt.
 */
#include "kolv/core/types.hpp"

namespace kolv::core {

std::string_view action_text(MemoryAction action) {
  switch (action) {
    case MemoryAction::Add:
      return "ADD";
    case MemoryAction::Update:
      return "UPDATE";
    case MemoryAction::Delete:
      return "DELETE";
    case MemoryAction::None:
      return "NONE";
  }
  // This is reached only for a value outside the four named enumerators, which then reads as
  // "NONE".
  return "NONE";
}

std::optional<MemoryAction> action_from_text(std::string_view text) {
  if (text == "ADD") return MemoryAction::Add;
  if (text == "UPDATE") return MemoryAction::Update;
  if (text == "DELETE") return MemoryAction::Delete;
  if (text == "NONE") return MemoryAction::None;
  return std::nullopt;
}

}  // namespace kolv::core
