// Uuid: a 128-bit identifier with its hyphenated lower-case text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kolv::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  int version() const { return bytes[6] >> 4; }

  // Accepts the standard text forms: hyphenated, 32 plain hex digits, braced {...} and
  // urn:uuid:...; hex digits in either case. The error is a human-readable cause.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace kolv::core

template <>
struct std::hash<kolv::core::Uuid> {
  std::size_t operator()(const kolv::core::Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes[i];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
