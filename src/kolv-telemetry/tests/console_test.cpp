/*
 * Tests console formatting by comparing whole strings: UTC timestamps to the microsecond, the
 * order of a line (time, level padded to five characters, span chain with fields, target, message,
 * fields), colour codes, and the NO_COLOR switch.
 */
#include "kolv/telemetry/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace kolv::telemetry {
namespace {

using std::chrono::system_clock;

// Builds a time point a given number of microseconds after the epoch.
system_clock::time_point at(std::int64_t micros) {
  return system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(Console, TimeIsUtcWithMicroseconds) {
  EXPECT_EQ(utc_micros(at(1'797'376'505'000'042)), "2026-12-15T23:15:05.000042Z");
  EXPECT_EQ(utc_micros(at(0)), "1970-01-01T00:00:00.000000Z");
  // A negative count falls in the previous second, so the fraction shown is never negative.
  EXPECT_EQ(utc_micros(at(-1)), "1969-12-31T23:59:59.999999Z");
}

TEST(Console, LinesCarryTimeLevelSpansTargetMessageAndFields) {
  const SpanRecord add{
      1,           0,
      Level::Info, "kolv_store::engine",
      "add",       Fields{{"user_id", std::string("Some(\"u1\")")}, {"infer", true}}};
  // reset names add (id 1) as its parent; the chain lists the outermost span first.
  const SpanRecord reset{2, 1, Level::Info, "kolv_store::engine", "reset", {}};
  const std::vector<const SpanRecord*> chain = {&add, &reset};
  struct Case {
    Level level;
    std::vector<const SpanRecord*> spans;
    std::string message;
    Fields fields;
    std::string line;
  };
  // Spans without fields print a bare name, strings print unquoted, an empty message puts the
  // fields right after the target, and std::monostate prints None.
  const std::vector<Case> cases = {
      {Level::Info, chain, "memory operations completed",
       Fields{{"count", std::uint64_t{2}}, {"relations", std::uint64_t{0}}},
       "2026-12-15T23:15:05.000042Z  INFO add{user_id=Some(\"u1\") infer=true}:reset: "
       "kolv_store::engine: memory operations completed count=2 relations=0\n"},
      {Level::Warn,
       {},
       "graph search failed",
       Fields{{"error", std::string("LLM error: x")}},
       "2026-12-15T23:15:05.000042Z  WARN kolv_store::engine: graph search failed "
       "error=LLM error: x\n"},
      {Level::Error,
       {},
       "",
       Fields{{"n", std::int64_t{-3}}, {"absent", std::monostate{}}},
       "2026-12-15T23:15:05.000042Z ERROR kolv_store::engine: n=-3 absent=None\n"},
      {Level::Debug,
       {},
       "plain",
       {},
       "2026-12-15T23:15:05.000042Z DEBUG kolv_store::engine: plain\n"},
  };
  for (const auto& c : cases) {
    // The last argument turns colour off.
    EXPECT_EQ(format_console_line(at(1'797'376'505'000'042), c.level, c.spans, "kolv_store::engine",
                                  c.message, c.fields, false),
              c.line);
  }
}

TEST(Console, ColourCodesOnlyWhenAsked) {
  const SpanRecord add{1, 0, Level::Info, "t", "add", Fields{{"k", std::uint64_t{1}}}};
  const std::vector<const SpanRecord*> chain = {&add};
  const std::string plain =
      format_console_line(at(0), Level::Warn, chain, "t", "m", Fields{{"f", true}}, false);
  const std::string coloured =
      format_console_line(at(0), Level::Warn, chain, "t", "m", Fields{{"f", true}}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The level is coloured and span names are bold; the stripped comparison below checks that the
  // codes are the only difference.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[1madd\x1b[0m"), std::string::npos) << coloured;
  // Stripping the codes gives the plain line back.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the next m, which ends the escape sequence; the loop's ++i then steps past it.
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
}

TEST(Console, NoColorTurnsColourOffOnlyWhenNotEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colour;
  };
  // Unset and empty both leave colour on; any non-empty value turns it off.
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"no", false}}) {
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(console_colour_from_env(), c.colour) << (c.value ? c.value : "unset");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace kolv::telemetry
