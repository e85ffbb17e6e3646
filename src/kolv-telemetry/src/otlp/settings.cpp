/*
 * Builds OtlpSettings from a configured endpoint or from the OTEL_EXPORTER_OTLP_* variables. The
 * endpoint is checked and split into host and port, then headers, timeout and compression are
 * read. Each setting comes from the traces-specific variable first and the general one second. A
 * bad endpoint or compression value fails the whole call, while an unreadable timeout is ignored.
 */
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "kolv/telemetry/key_values.hpp"
#include "kolv/telemetry/otlp.hpp"

namespace kolv::telemetry {

namespace {

constexpr std::string_view kDefaultEndpoint = "http://localhost:4317";

const char* env_either(const char* specific, const char* general) {
  // A variable set to the empty string counts as unset, so an empty specific one falls through to
  // the general one.
  if (const char* v = std::getenv(specific); v && *v) return v;
  if (const char* v = std::getenv(general); v && *v) return v;
  return nullptr;
}

bool authority_char(char c) {
  // Neither "@" nor "/" is accepted, so an authority with userinfo fails here.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

std::expected<void, std::string> read_endpoint(std::string_view text, OtlpSettings& out) {
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
    out.tls = true;
  } else {
    return std::unexpected(
        fmt::format("invalid endpoint `{}`: the scheme must be http or https", text));
  }
  // The authority ends at the first "/", "?" or "#", or at the end of the text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty())
    return std::unexpected(fmt::format("invalid endpoint `{}`: no host", text));
  for (char c : authority) {
    if (!authority_char(c)) {
      return std::unexpected(
          fmt::format("invalid endpoint `{}`: bad character in the authority", text));
    }
  }
  // The port follows the last colon outside an IPv6 literal.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  std::string_view host = authority;
  std::string port = out.tls ? "443" : "80";
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole remainder must be digits giving at most 65535; "host:" with nothing after the
    // colon fails too.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value > 65535) {
      return std::unexpected(fmt::format("invalid endpoint `{}`: invalid port", text));
    }
    port = std::string(digits);
  }
  if (host.empty() || host == "[]") {
    return std::unexpected(fmt::format("invalid endpoint `{}`: no host", text));
  }
  out.endpoint = std::string(text);
  out.authority = fmt::format("{}:{}", host, port);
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
  // The default endpoint passes through the same check as a configured one.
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
    const std::string_view text(v);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Anything but a plain decimal number leaves the timeout at its default.
    if (ec == std::errc() && end == text.data() + text.size()) {
      s.timeout = std::chrono::milliseconds(ms);
    }
  }
  if (const char* v =
          env_either("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    const std::string_view text(v);
    // Only "gzip" and "none", matched exactly in lower case, are accepted; anything else fails the
    // call.
    if (text == "gzip") {
      s.gzip = true;
    } else if (text != "none") {
      return std::unexpected(fmt::format("unsupported compression `{}`", text));
    }
  }
  return s;
}

}  // namespace kolv::telemetry
