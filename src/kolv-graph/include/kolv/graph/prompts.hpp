// The fixed system prompts of graph extraction.
#pragma once

#include <string_view>

namespace kolv::graph {

// Entities of a text; replaceable by the graph section's `custom_prompt`.
extern const std::string_view ENTITY_EXTRACTION_PROMPT;
// Relations between the entities of a text.
extern const std::string_view RELATION_EXTRACTION_PROMPT;
// Which stored relations new information makes outdated or contradicts.
extern const std::string_view DELETION_PROMPT;

}  // namespace kolv::graph
