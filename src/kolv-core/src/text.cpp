/*
 * Compares text without regard to ASCII case and trims Unicode whitespace from both ends of UTF-8
 * text. Only A to Z are folded; every other byte, including each byte of a multi-byte character,
 * must match exactly.
 */
#include "kolv/core/text.hpp"

#include <algorithm>
#include <cstdint>

#include "kolv/core/utf8.hpp"

namespace kolv::core {

namespace {

char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_folded(char a, char b) {
  return fold_ascii(a) == fold_ascii(b);
}

// The code points of the Unicode White_Space property.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_folded);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_utf8(text.substr(begin));
    // Trimming from the front stops at the first ill-formed sequence or the first non-space
    // character.
    if (!cp || !is_unicode_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Stepping back lands on the likely start of the last character. The next line then requires
    // the decoded sequence to end exactly at end, so stray continuation bytes stop the trim
    // instead of being removed. For example, a trailing "\xE3\x80\x80" (U+3000) is removed as one
    // 3-byte step.
    const std::size_t start = utf8_step_back(text, end);
    const auto cp = decode_utf8(text.substr(start, end - start));
    if (!cp || start + cp->length != end || !is_unicode_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kolv::core
