#include "kolv/telemetry/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolv::telemetry {
namespace {

struct Check {
  Level level;
  std::string target;
  bool shown;
};

struct FilterCase {
  std::string directives;
  std::vector<Check> checks;
};

TEST(LogFilter, DirectivesDecideByTheMostSpecificTarget) {
  const std::vector<FilterCase> cases = {
      // Unset, empty or nothing valid: ERROR only.
      {"",
       {{Level::Error, "kolv_store::engine", true}, {Level::Warn, "kolv_store::engine", false}}},
      {"loud,kolv_store=chatty,=debug",
       {{Level::Error, "kolv_store", true}, {Level::Info, "kolv_store", false}}},
      {" , ", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      // A bare level covers every target.
      {"debug",
       {{Level::Debug, "kolv_vector::upstash", true}, {Level::Trace, "kolv_vector", false}}},
      {"WARNING", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      // A target directive covers its module and the modules inside it, nothing else.
      {"kolv_store=debug",
       {{Level::Debug, "kolv_store", true},
        {Level::Debug, "kolv_store::engine", true},
        {Level::Error, "kolv_vector", false},
        {Level::Error, "kolv_storex", false}}},
      {"kolv=info", {{Level::Info, "kolv::x", true}, {Level::Error, "kolv_store", false}}},
      // The longest matching target wins over shorter ones and over the bare level.
      {"warn,kolv_store::engine=trace,kolv_store=error",
       {{Level::Trace, "kolv_store::engine", true},
        {Level::Warn, "kolv_store::pipeline", false},
        {Level::Error, "kolv_store::pipeline", true},
        {Level::Warn, "kolv_llm", true},
        {Level::Info, "kolv_llm", false}}},
      {"kolv_store=info,kolv_store::engine=off",
       {{Level::Error, "kolv_store::engine", false}, {Level::Info, "kolv_store::pipeline", true}}},
      // Valid directives beside invalid ones still count; a later one for a target replaces.
      {"kolv_llm=nonsense,info",
       {{Level::Info, "kolv_llm", true}, {Level::Debug, "kolv_llm", false}}},
      {"a=debug,a=error", {{Level::Warn, "a", false}, {Level::Error, "a", true}}},
      {"off", {{Level::Error, "a", false}}},
  };
  for (const auto& c : cases) {
    const LogFilter filter = LogFilter::parse(c.directives);
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter.enabled(check.level, check.target), check.shown)
          << "\"" << c.directives << "\": " << level_name(check.level) << " " << check.target;
    }
  }
}

TEST(LogFilter, ReadsItsVariable) {
  ::setenv(kLogFilterVariable, "kolv_store=debug", 1);
  EXPECT_TRUE(LogFilter::from_env().enabled(Level::Debug, "kolv_store::engine"));
  ::unsetenv(kLogFilterVariable);
  EXPECT_FALSE(LogFilter::from_env().enabled(Level::Warn, "kolv_store::engine"));
  EXPECT_TRUE(LogFilter::from_env().enabled(Level::Error, "kolv_store::engine"));
}

}  // namespace
}  // namespace kolv::telemetry
