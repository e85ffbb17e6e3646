/*
 * Formats a 16-byte Uuid as lowercase 8-4-4-4-12 hex, and parses text back into one. Parsing first
 * strips an urn:uuid: prefix or a pair of braces, then checks every character, then checks either
 * the plain 32-digit length or the five hyphen groups. Only after all checks have passed does it
 * pack the digits into bytes.
 */
#include "kolv/core/uuid.hpp"

#include <fmt/format.h>

#include "kolv/core/utf8.hpp"

namespace kolv::core {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole character starting at `at`, as the reader's messages show text; a byte that starts
// no valid UTF-8 sequence shows as U+FFFD.
std::string_view character_at(std::string_view text, std::size_t at) {
  if (const auto cp = decode_utf8(text.substr(at))) return text.substr(at, cp->length);
  // Any byte that decode_utf8 cannot start a sequence from is shown as the 3-byte replacement
  // character.
  return "\uFFFD";
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Forms: 32 plain digits; or 8-4-4-4-12 groups joined by "-", alone, in braces or after
// "urn:uuid:". Faults are reported in reading order; positions count from 1 in the given text.
std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t body_start = 0;
  if (body.starts_with("urn:uuid:")) {
    // 9 is the length of "urn:uuid:", and body_start keeps error positions relative to the full
    // text.
    body.remove_prefix(9);
    body_start = 9;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    body_start = 1;
  }
  bool hyphens = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      hyphens = true;
    } else if (hex_value(c) < 0) {
      // Positions count from 1 in the caller's text. For "{g…}", the g is at body index 0 and is
      // reported at position 2.
      return std::unexpected(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `{}` at {}",
                      character_at(body, i), body_start + i + 1));
    }
  }
  const bool wrapped = body_start > 0;
  // The 32-digit form applies only to unwrapped, hyphen-free text; a braced or urn body must use
  // the five hyphen groups.
  if (!hyphens && !wrapped) {
    if (body.size() != 32) {
      return std::unexpected(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", body.size()));
    }
  } else {
    static constexpr std::size_t group_lengths[] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    // Hyphens plus one gives the group count, so "a-b" has 2 groups.
    for (char c : body) groups += c == '-';
    if (groups != 5) {
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
    }
    std::size_t group = 0, length = 0;
    // Letting i reach body.size() closes the last group, which has no hyphen after it.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == '-') {
        if (length != group_lengths[group]) {
          return std::unexpected(
              fmt::format("invalid group length in group {}: expected {}, found {}", group + 1,
                          group_lengths[group], length));
        }
        ++group;
        length = 0;
      } else {
        ++length;
      }
    }
  }
  Uuid id;
  int nibble = 0;
  for (char c : body) {
    if (c == '-') continue;
    const int v = hex_value(c);
    // nibble counts hex digits. Even ones fill the high half of byte nibble/2: an 'a' at nibble 0
    // sets 0xA0 in bytes[0].
    id.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    ++nibble;
  }
  return id;
}

}  // namespace kolv::core
