// Trace export and console logging for the whole process: started once, flushed and stopped once.
#pragma once

#include "kolv/config/config.hpp"
#include "kolv/error/error.hpp"

namespace kolv::telemetry {

// Installs the OTLP export and the console log. Fails with a configuration error when the
// exporter cannot be built or telemetry was already initialised (also after shutdown).
Result<void> init(const config::TelemetryConfig& config);

// Exports what is left and stops the export thread; nothing happens before init. A failure
// (a second shutdown among them) is logged at WARN, never returned.
void shutdown();

}  // namespace kolv::telemetry
