#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "kolv/core/host_port.hpp"
#include "kolv/telemetry/env.hpp"
#include "kolv/telemetry/key_values.hpp"
#include "otlp.hpp"

namespace kolv::telemetry {

namespace {

constexpr std::string_view kDefaultEndpoint = "http://localhost:4317";

const char* env_either(const char* specific, const char* general) {
  if (const char* v = std::getenv(specific); v && *v) return v;
  if (const char* v = std::getenv(general); v && *v) return v;
  return nullptr;
}

bool authority_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

std::expected<void, std::string> read_endpoint(std::string_view text, OtlpSettings& out) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid endpoint `{}`: {}", text, reason));
  };
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
    out.tls = true;
  } else {
    return refuse("the scheme must be http or https");
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return refuse("no host");
  for (char c : authority) {
    if (!authority_char(c)) return refuse("bad character in the authority");
  }
  const auto split = core::split_host_port(authority);
  if (!split) {
    switch (split.error()) {
      case core::HostPortError::MissingHost:
        return refuse("no host");
      case core::HostPortError::EmptyPort:
      case core::HostPortError::BadPort:
        return refuse("invalid port");
      default:
        return refuse(core::describe(split.error()));
    }
  }
  out.endpoint = std::string(text);
  out.authority =
      split->port ? std::string(authority) : fmt::format("{}:{}", authority, out.tls ? 443 : 80);
  return {};
}

}  // namespace

std::expected<OtlpSettings, std::string> otlp_settings_from_env(std::string_view configured) {
  OtlpSettings s;
  std::string_view endpoint = configured;
  if (endpoint.empty()) {
    const char* v = env_either("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT");
    endpoint = v ? std::string_view(v) : kDefaultEndpoint;
  }
  if (auto ok = read_endpoint(endpoint, s); !ok) return std::unexpected(ok.error());

  if (const char* v =
          env_either("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    for (auto& [key, value] : parse_key_values(v)) {
      // gRPC metadata keys are lower case.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace_back(std::move(key), std::move(value));
    }
  }
  if (const char* v =
          env_either("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    if (auto ms = millis_from_text(v)) s.timeout = *ms;
  }
  if (const char* v =
          env_either("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    const std::string_view text(v);
    if (text == "gzip") {
      s.gzip = true;
    } else if (text != "none") {
      return std::unexpected(fmt::format("unsupported compression `{}`", text));
    }
  }
  return s;
}

}  // namespace kolv::telemetry
