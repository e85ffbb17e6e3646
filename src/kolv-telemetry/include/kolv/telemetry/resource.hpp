// The resource every exported span carries: SDK attributes, the environment, the service name.
#pragma once

#include <string_view>

#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

// telemetry.sdk.*, then OTEL_RESOURCE_ATTRIBUTES, then OTEL_SERVICE_NAME as service.name,
// then `service_name`, which wins. One entry per key, in first-seen order.
Fields build_resource(std::string_view service_name);

}  // namespace kolv::telemetry
