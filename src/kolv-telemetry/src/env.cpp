/*
 * Reads decimal numbers and millisecond durations from text and from the environment. An unset
 * variable or text holding anything but digits gives nullopt, and overflow saturates instead of
 * failing.
 */
#include "kolv/telemetry/env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kolv::telemetry {

std::optional<std::uint64_t> number_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturating: once n*10+digit would pass the maximum, n sticks at the maximum for every later
    // digit, so "99999999999999999999" reads as the uint64 maximum.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

std::optional<std::chrono::milliseconds> millis_from_text(std::string_view text) {
  const auto n = number_from_text(text);
  if (!n) return std::nullopt;
  const auto forever = static_cast<std::uint64_t>(kForever.count());
  // Capping at kForever keeps the count within what the duration holds before the cast.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*n, forever)));
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* value = std::getenv(name);
  return value ? number_from_text(value) : std::nullopt;
}

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* value = std::getenv(name);
  return value ? millis_from_text(value) : std::nullopt;
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> env_export_timeout(
    const char* name) {
  const auto timeout = env_millis(name);
  // Unset or unreadable gives nullopt, not an error, leaving the caller's default; an empty
  // optional compares unequal to zero, so only an explicit 0 fails.
  if (timeout == std::chrono::milliseconds::zero()) {
    return std::unexpected(
        fmt::format("invalid export timeout `{}`: 0 would fail every export", name));
  }
  return timeout;
}

}  // namespace kolv::telemetry
