// The OTLP span exporter over gRPC, and the settings init takes from its configuration and the
// standard exporter and batch-processor variables.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv/telemetry/batch.hpp"
#include "kolv/telemetry/span_data.hpp"

namespace kolv::telemetry {

struct OtlpSettings {
  std::string endpoint;   // as shown_endpoint gives it, for messages
  std::string authority;  // host:port as the endpoint names it: the call's authority, and the
                          // name a TLS certificate must match
  std::string target;     // the same in gRPC's explicit form: dns:///, ipv4: or ipv6:
  bool tls = false;
  // Keys lower-cased; keys and values within gRPC's metadata rules, no key of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
};

// `configured` when not empty, else OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, else
// OTEL_EXPORTER_OTLP_ENDPOINT, else the local collector; headers, timeout and compression from
// the _TRACES_ variable or else the general one. Fails with the reason the settings are
// unusable (a timeout of 0 among them); the reason never holds a header value, and shows the
// endpoint as shown_endpoint does.
std::expected<OtlpSettings, std::string> otlp_settings_from_env(std::string_view configured);

// What init reads from the environment besides the resource.
struct ExportSettings {
  OtlpSettings exporter;
  BatchConfig batch;
};

// The exporter's settings as above, then the batch processor's; fails with the first reason.
std::expected<ExportSettings, std::string> export_settings_from_env(std::string_view configured);

// Fails, naming the key (never the value), when a key or a text value of the resource is not
// UTF-8: it goes with every request, and a collector refuses a request that holds such text.
std::expected<void, std::string> check_resource(const Fields& resource);

// The endpoint as every message shows it: its scheme, host and port only. Nothing between its
// first "//" (or its start when none comes before) and its last '@', which may hold a
// password, and nothing from the first '/', '?' or '#' after that "//": no path, query or
// fragment. When such a character comes before the last '@', no host is shown at all.
std::string shown_endpoint(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by "<redacted>".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// Builds the exporter; the channel connects on the first export only.
std::unique_ptr<SpanExporter> make_otlp_exporter(OtlpSettings settings, Fields resource,
                                                 std::string scope_name);

}  // namespace kolv::telemetry
