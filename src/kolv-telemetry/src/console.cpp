/*
 * Renders console lines and writes them out. Each line holds a UTC timestamp with microseconds,
 * the padded level, the chain of open spans with their fields, the target, the message and the
 * event's fields. Each piece is wrapped in ANSI styles only when colour is on, and
 * ConsoleLayer::write pushes the finished line to its descriptor.
 */
#include "kolv/telemetry/console.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace kolv::telemetry {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each level gets its own ANSI colour sequence; a value outside the enum gets no style.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool ansi) {
  if (ansi) out += style;
  out += text;
  // Resetting after every styled piece keeps a style from leaking into the plain text that
  // follows.
  if (ansi) out += kReset;
}

void append_fields(std::string& out, const Fields& fields, bool ansi, bool leading_space) {
  bool first = true;
  for (const auto& f : fields) {
    // leading_space is false inside span braces, so "{a=1 b=2}" has no space after the brace; for
    // an event it is set only when a message precedes, so with an empty message the first field
    // follows the target's space directly.
    if (!first || leading_space) out += ' ';
    first = false;
    append_styled(out, kItalic, f.name, ansi);
    append_styled(out, kDim, "=", ansi);
    out += field_text(f.value);
  }
}

}  // namespace

std::string utc_micros(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so a time 1 µs before the epoch gives seconds 0 and fraction
  // -1, which the branch turns into seconds -1 and fraction 999999.
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  // gmtime_r fills the caller's tm rather than a shared static buffer.
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string field_text(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    // fmt's default for a double is the shortest text that reads back as the same value.
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

std::string format_console_line(std::chrono::system_clock::time_point time, Level level,
                                std::span<const SpanRecord* const> spans, std::string_view target,
                                std::string_view message, const Fields& fields, bool ansi) {
  std::string out;
  out.reserve(128);
  append_styled(out, kDim, utc_micros(time), ansi);
  out += ' ';
  // Level names are right-aligned to five columns, so a four-letter name gets one leading space
  // and the rest of the line stays in step.
  append_styled(out, level_colour(level), fmt::format("{:>5}", level_name(level)), ansi);
  out += ' ';
  // Spans print in the order given, each as its name, then {fields} when it has any, then a colon,
  // e.g. "outer{x=1}:inner:".
  for (const SpanRecord* span : spans) {
    append_styled(out, kBold, span->name, ansi);
    if (!span->fields.empty()) {
      append_styled(out, kBold, "{", ansi);
      append_fields(out, span->fields, ansi, false);
      append_styled(out, kBold, "}", ansi);
    }
    append_styled(out, kDim, ":", ansi);
  }
  if (!spans.empty()) out += ' ';
  append_styled(out, kDim, fmt::format("{}:", target), ansi);
  out += ' ';
  out += message;
  append_fields(out, fields, ansi, !message.empty());
  out += '\n';
  return out;
}

bool console_colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value; an empty NO_COLOR keeps it on.
  return value == nullptr || value[0] == '\0';
}

void ConsoleLayer::write(std::string_view line) const {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // A short write sends the rest on the next pass and EINTR retries; any other error drops the
      // remainder of the line.
      if (errno == EINTR) continue;
      return;  // a closed or full console never fails the operation that logged
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kolv::telemetry
