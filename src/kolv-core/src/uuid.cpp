#include "kolv/core/uuid.hpp"

#include <fmt/format.h>

namespace kolv::core {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(fmt::format(
        "invalid length: expected length 32 for simple format, found {}", text.size()));
  }
  Uuid id;
  int nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return std::unexpected(
            fmt::format("invalid group separator: expected `-`, found `{}` at {}", c, i + 1));
      }
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          c, i + 1));
    }
    id.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    ++nibble;
  }
  return id;
}

}  // namespace kolv::core
