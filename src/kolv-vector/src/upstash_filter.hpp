// Translation of a MemoryFilter into the Upstash Vector filter expression of a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kolv/core/types.hpp"

namespace kolv::vector {

// A single-quoted text literal. Quotes and backslashes inside are escaped, so the literal
// always ends at its own closing quote whatever the text holds.
std::string quote_text(std::string_view text);

// The literal of a scalar value; none for arrays and objects.
std::optional<std::string> format_value(const Json& value);

// The text of one condition of the tree; none when it is dropped (restricts nothing).
std::optional<std::string> translate_metadata_condition(const std::string& key,
                                                        const Json& condition);

// The scope ids, then the metadata conditions, joined with " AND "; none when nothing
// restricts.
std::optional<std::string> upstash_filter_text(const MemoryFilter* filter);

}  // namespace kolv::vector
