// The "key=value,key=value" lists of the OpenTelemetry variables, values percent-decoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolv::telemetry {

// Entries without "=" or with an empty key are skipped; keys and values are trimmed.
std::vector<std::pair<std::string, std::string>> parse_key_values(std::string_view text);

}  // namespace kolv::telemetry
