/*
 * Builds the resource fields for exported telemetry: SDK identity, then pairs from
 * OTEL_RESOURCE_ATTRIBUTES, then the service name, where each later write replaces an earlier
 * value of the same key.
 */
#include "kolv/telemetry/resource.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kolv/telemetry/key_values.hpp"

namespace kolv::telemetry {

namespace {

// Keeps keys unique: a match is overwritten in place, so a key keeps its first position but takes
// its latest value.
void set(Fields& fields, std::string key, std::string value) {
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
  if (it != fields.end()) {
    it->value = std::move(value);
  } else {
    fields.push_back({std::move(key), std::move(value)});
  }
}

}  // namespace

Fields build_resource(std::string_view service_name) {
  Fields fields;
  set(fields, "telemetry.sdk.language", "cpp");
  set(fields, "telemetry.sdk.name", "kolv");
  set(fields, "telemetry.sdk.version", KOLV_VERSION);
  if (const char* attrs = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& [key, value] : parse_key_values(attrs))
      set(fields, std::move(key), std::move(value));
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) {
    set(fields, "service.name", name);
  }
  set(fields, "service.name", std::string(service_name));
  return fields;
}

}  // namespace kolv::telemetry
