// The engine's time texts: UTC "YYYY-MM-DDTHH:MM:SSZ" for payloads and "YYYY-MM-DD" for the
// fact-extraction prompt, computed from the wall clock without time-zone data.
#pragma once

#include <cstdint>
#include <string>

namespace kolv::store {

// Whole seconds since the Unix epoch; a time before it counts as the epoch.
std::string time_text(std::int64_t unix_seconds);
std::string date_text(std::int64_t unix_seconds);

// The current UTC time and date, truncated to whole seconds.
std::string chrono_now();
std::string today_date();

}  // namespace kolv::store
