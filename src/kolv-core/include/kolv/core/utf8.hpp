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

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the encoding of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace kolv::core
