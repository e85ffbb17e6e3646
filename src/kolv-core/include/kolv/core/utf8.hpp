// UTF-8: the one decoder of the system (no overlong forms, no surrogates, nothing above
// U+10FFFF) and the checks, the lossy reading and the encoding built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::core {

struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 0;  // bytes taken by its encoding
};

// The well-formed sequence at the start of `bytes`; nothing when it is ill-formed or empty.
std::optional<CodePoint> decode_utf8(std::string_view bytes);

// Bytes one forward step takes at the start of non-empty `bytes`: the well-formed sequence, or
// when it is ill-formed the maximal prefix of one (at least 1), which lossy_utf8 replaces.
std::size_t utf8_step(std::string_view bytes);

// One backward step from `end` (0 < end <= size): the byte before `end` and the continuation
// bytes before it, at most three. Only decode_utf8 at the result tells a well-formed sequence.
std::size_t utf8_step_back(std::string_view bytes, std::size_t end);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the encoding of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace kolv::core
