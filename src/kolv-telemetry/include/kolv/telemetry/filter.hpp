// The console's level filter: "target=level" and bare "level" directives from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

// The variable the console filter is read from.
inline constexpr const char* kLogFilterVariable = "KOLV_LOG";

class LogFilter {
 public:
  // Comma-separated directives; a directive that does not read is skipped. With no valid
  // directive at all, only ERROR passes.
  static LogFilter parse(std::string_view directives);
  // From KOLV_LOG; unset or empty means ERROR only.
  static LogFilter from_env();

  // The most specific directive whose target is the record's target or one of its parent
  // modules decides; a bare level covers every target no directive names.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the bare level
    int threshold = 0;   // the lowest level shown, as a Level's value; past Error: off
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kolv::telemetry
