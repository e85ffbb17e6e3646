// The metadata filter: whether a stored memory payload passes a MemoryFilter.
#pragma once

#include <string>
#include <string_view>

#include "kolv/core/types.hpp"

namespace kolv::vector {

// The scope ids must equal the payload's top-level string values exactly; then the
// metadata condition, when given, must hold for the payload's "metadata" value.
bool matches_filter(const Json& payload, const MemoryFilter& filter);

// The metadata condition alone, evaluated against the payload's "metadata" value (null when
// the payload is not an object or has none).
bool matches_metadata_condition(const Json& payload, const Json& condition);

// Whether `value` satisfies `condition`; conditions that are not objects pass everything.
bool eval_filter_object(const Json& value, const Json& condition);

// Equality of a field `a` and an operand `b`: numbers of different kinds compare as doubles
// within the machine epsilon; arrays and objects compare strictly (number kinds included).
bool values_equal(const Json& a, const Json& b);

// Full Unicode lower-casing of a whole text (a final capital sigma becomes the final form);
// malformed UTF-8 becomes U+FFFD.
std::string lower_text(std::string_view text);

}  // namespace kolv::vector
