/*
 * Formats Unix seconds as UTC text without time-zone data. Each input is split into whole days and
 * the seconds within the day, the day count goes through a civil-calendar conversion, and fmt
 * renders the result. For example, time_text(86399) gives day 0 and 86399 seconds, which is
 * "1970-01-01T23:59:59Z".
 */
#include "clock.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kolv::store {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Truncation towards zero drops the fraction; times before the epoch clamp below.
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

std::string time_text(std::int64_t unix_seconds) {
  // Clamps negative input, so any time before the epoch prints as 1970-01-01T00:00:00Z.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  // Non-negative after the clamp, so the remainder lies in 0..86399 and the hour in 0..23.
  const std::int64_t secs = unix_seconds % 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

std::string date_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const CivilDate d = civil_from_days(unix_seconds / 86400);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string chrono_now() {
  return time_text(now_seconds());
}

std::string today_date() {
  return date_text(now_seconds());
}

}  // namespace kolv::store
