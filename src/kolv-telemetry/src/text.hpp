// Text helpers shared by the readers of the telemetry variables.
#pragma once

#include <cctype>
#include <string_view>

namespace kolv::telemetry {

// Without leading and trailing ASCII white space.
inline std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace kolv::telemetry
