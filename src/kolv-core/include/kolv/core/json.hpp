// Strict JSON reading into Json values and the system's writing rules for numbers and values.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kolv/core/types.hpp"

namespace kolv::core {

// A reader error: what went wrong and where the reader stopped (line from 1, column = bytes of
// that line already read).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C"
  std::string display() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Reads exactly one JSON document (white space around it allowed). Numbers keep their kind:
// non-negative integers are unsigned, negative integers signed, everything else a double.
// Rejects duplicate object keys, lone surrogates in \u escapes, invalid UTF-8 and nesting
// deeper than 128 containers. Never recurses on the input's nesting.
std::expected<Json, JsonError> parse_json(std::string_view text);

// Compact form (no blanks). Never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string write_json(const Json& value);

// Shortest text that reads back to the same 32-bit float: 0.7f -> "0.7", 0.0f -> "0.0",
// 1e20f -> "1e20". NaN and infinities are written as "null".
std::string write_f32(float value);
// "[0.5,1.0]" with each element written by write_f32.
std::string write_f32_array(std::span<const float> values);
// A Json number that writes like write_f32 (0.7f becomes the double 0.7, not 0.699999988...);
// null for NaN and infinities.
Json json_from_f32(float value);

// Equality that keeps number kinds apart: integers (of either sign kind) equal integers of the
// same value, doubles equal doubles; an integer never equals a double (1 != 1.0). Arrays and
// objects compare element by element with the same rule.
bool json_strict_equal(const Json& a, const Json& b);

// Reads a MemoryAction from a Json value: exactly one of the strings "ADD", "UPDATE", "DELETE",
// "NONE", or an object with one of them as its only key and null as its value. The error is the
// reader's message without a position.
std::expected<MemoryAction, std::string> memory_action_from_json(const Json& value);

}  // namespace kolv::core

namespace kolv {
using core::JsonError;
using core::parse_json;
}  // namespace kolv
