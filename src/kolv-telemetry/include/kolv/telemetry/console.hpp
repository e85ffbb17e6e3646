// The console log: one formatted line per event, written to standard output in one write.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "kolv/telemetry/filter.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string utc_micros(std::chrono::system_clock::time_point time);

// A field value as the console and the exported attributes show it: text as it is, None
// for an absent value.
std::string field_text(const FieldValue& value);

// The line of one event, newline included: time, level, the enclosing spans (outermost
// first) with their fields, target, message and the event's fields.
std::string format_console_line(std::chrono::system_clock::time_point time, Level level,
                                std::span<const SpanRecord* const> spans, std::string_view target,
                                std::string_view message, const Fields& fields, bool ansi);

// Colour stays on unless NO_COLOR holds a non-empty value.
bool console_colour_from_env();

class ConsoleLayer {
 public:
  ConsoleLayer(LogFilter filter, bool ansi, int fd = 1)
      : filter_(std::move(filter)), ansi_(ansi), fd_(fd) {}

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  std::string format(const EventRecord& event, std::span<const SpanRecord* const> spans) const {
    return format_console_line(std::chrono::system_clock::now(), event.level, spans, event.target,
                               event.message, event.fields, ansi_);
  }
  // One write per line, so lines from many threads never interleave.
  void write(std::string_view line) const;

 private:
  LogFilter filter_;
  bool ansi_;
  int fd_;
};

}  // namespace kolv::telemetry
