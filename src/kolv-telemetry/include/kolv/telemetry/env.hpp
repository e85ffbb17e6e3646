// Numbers and durations read from environment variables: decimal digits only, saturating.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::telemetry {

// The longest duration any setting takes: a hundred years, so that a clock's now() plus it
// still fits the clock's representation. Longer settings mean "forever" and become this.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365 * 100);

// Decimal digits (nothing else, not even white space or a sign); more than 64 bits' worth
// saturates at the largest value instead of being refused or wrapping.
std::optional<std::uint64_t> number_from_text(std::string_view text);

// A number of milliseconds, saturating at kForever.
std::optional<std::chrono::milliseconds> millis_from_text(std::string_view text);

// The variable read as above; nothing when it is unset or holds no number.
std::optional<std::uint64_t> env_number(const char* name);
std::optional<std::chrono::milliseconds> env_millis(const char* name);

// An export timeout read as env_millis does, but 0 fails, naming the variable: it would fail
// every export, and leave shutdown no time to send what is queued.
std::expected<std::optional<std::chrono::milliseconds>, std::string> env_export_timeout(
    const char* name);

}  // namespace kolv::telemetry
