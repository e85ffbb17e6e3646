// Text rules several modules share: ASCII case-insensitive compares and the trim of Unicode
// white space.
#pragma once

#include <string_view>

namespace kolv::core {

// Equal when each byte matches with ASCII letters folded; other bytes (UTF-8 included) must
// match exactly. Locale-free, unlike std::tolower.
bool iequals_ascii(std::string_view a, std::string_view b);

// True when `text` opens with `prefix` under the same folding.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// Removes Unicode White_Space at both ends. Only well-formed UTF-8 counts as a space: an
// overlong form or a stray continuation byte stays.
std::string_view trim_unicode(std::string_view text);

}  // namespace kolv::core
