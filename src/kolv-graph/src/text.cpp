/*
 * Splits text into lower-cased tokens at every character that is neither a letter nor a number,
 * using a byte-wise path for pure ASCII and otherwise a Unicode path that lowers the whole text
 * first and then decodes it code point by code point.
 */
#include "text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "kolv/core/utf8.hpp"
#include "kolv/vector/filter.hpp"

namespace kolv::graph {

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

TokenizedText tokenize(std::string_view text) {
  TokenizedText out;
  // Within ASCII both rules reduce exactly to A-Z to a-z and [0-9A-Za-z]; the ranking scans
  // thousands of short documents per query, so pure-ASCII text skips the ICU round trip.
  if (is_ascii(text)) {
    out.text.assign(text);
    for (char& c : out.text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::size_t start = 0;
    // Running on to i == size flushes the last token: "Ab,cd" gives pieces {0,2} and {3,2} over
    // "ab,cd".
    for (std::size_t i = 0; i <= out.text.size(); ++i) {
      if (i < out.text.size() && is_ascii_alnum(out.text[i])) continue;
      if (i > start) out.pieces.push_back({start, i - start});
      start = i + 1;
    }
    return out;
  }
  // Offsets index the lowered text, whose byte length can differ from the input's.
  out.text = vector::lower_text(text);
  const std::string_view lowered = out.text;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lowered.size();) {
    const std::size_t at = i;
    const auto rest = lowered.substr(i);
    const auto cp = core::decode_utf8(rest);
    // An undecodable sequence is stepped over and, having no code point, ends the current token as
    // a separator would.
    i += cp ? cp->length : core::utf8_step(rest);
    if (cp && is_alnum(static_cast<UChar32>(cp->value))) continue;
    if (at > start) out.pieces.push_back({start, at - start});
    start = i;
  }
  // The loop records a token only at a separator, so one that runs to the end is added here.
  if (lowered.size() > start) out.pieces.push_back({start, lowered.size() - start});
  return out;
}

std::vector<std::string> tokens_of(std::string_view text) {
  const auto t = tokenize(text);
  std::vector<std::string> out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out.emplace_back(t.token(i));
  return out;
}

}  // namespace kolv::graph
