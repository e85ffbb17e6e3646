/*
 * Builds a LogFilter from directive text and answers whether a record passes. parse splits on
 * commas and reads each item as a bare level or as target=level. It keeps one directive per target
 * and sorts the longest target first, so the first match in enabled is the most specific one.
 */
#include "kolv/telemetry/filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "text.hpp"

namespace kolv::telemetry {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// True when `target` is `module` or lies inside it ("a::b" is inside "a", "ab" is not).
bool within(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// One past Error, so no level's value reaches an "off" threshold.
constexpr int kOff = static_cast<int>(Level::Error) + 1;

// A level name in any case ("warn" and "warning" alike) or "off"; -1 when it is neither.
int parse_threshold(std::string_view text) {
  const std::string name = lower(trim_space(text));
  if (name == "trace") return static_cast<int>(Level::Trace);
  if (name == "debug") return static_cast<int>(Level::Debug);
  if (name == "info") return static_cast<int>(Level::Info);
  if (name == "warn" || name == "warning") return static_cast<int>(Level::Warn);
  if (name == "error") return static_cast<int>(Level::Error);
  if (name == "off") return kOff;
  return -1;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim_space(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items, from ",," or a trailing comma, are skipped silently.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    Directive d;
    if (eq == std::string_view::npos) {
      d.threshold = parse_threshold(item);
      if (d.threshold < 0) continue;
    } else {
      const std::string_view target = trim_space(item.substr(0, eq));
      d.threshold = parse_threshold(item.substr(eq + 1));
      if (d.threshold < 0 || !valid_target(target)) continue;
      d.target = std::string(target);
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
    filter.directives_.push_back(std::move(d));
  }
  // ERROR becomes the default only when nothing at all was valid; text with only targeted
  // directives gets no bare level, so every other target shows nothing.
  if (filter.directives_.empty())
    filter.directives_.push_back({"", static_cast<int>(Level::Error)});
  // The stable sort by length puts the bare level (length 0) last; two targets of equal length
  // can't contain one another, so their order never changes a result.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::from_env() {
  const char* value = std::getenv(kLogFilterVariable);
  return parse(value ? value : "");
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target.empty() || within(target, d.target)) {
      // With "a=debug,a::b=warn", an INFO record from "a::b::c" meets "a::b" first and is hidden,
      // while one from "a::x" meets "a" and shows.
      return static_cast<int>(level) >= d.threshold;
    }
  }
  return false;
}

}  // namespace kolv::telemetry
