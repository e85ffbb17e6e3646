#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "kolv/core/host_port.hpp"
#include "kolv/core/text.hpp"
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

// The endpoint as error texts show it: without the user information of its authority, which
// may hold a password.
std::string shown(std::string_view text) {
  const auto sep = text.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

std::expected<void, std::string> read_endpoint(std::string_view text, OtlpSettings& out) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid endpoint `{}`: {}", shown(text), reason));
  };
  std::string_view rest;
  if (core::starts_with_ascii_nocase(text, "http://")) {
    rest = text.substr(7);
  } else if (core::starts_with_ascii_nocase(text, "https://")) {
    rest = text.substr(8);
    out.tls = true;
  } else {
    return refuse("the scheme must be http or https");
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return refuse("the endpoint must not carry a user name or password");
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

// Bytes outside printable ASCII as \xNN, so that a key shown in an error stays one line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 0x20 && c <= 0x7e) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// gRPC's metadata rules, which it enforces by aborting the process: keys [0-9a-z_.-], values
// printable ASCII unless the key ends in "-bin". The error names the key, never the value.
std::expected<void, std::string> check_header(std::string_view key, std::string_view value) {
  for (char c : key) {
    const bool legal =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
    if (!legal) {
      return std::unexpected(
          fmt::format("invalid header key `{}`: keys may hold only 0-9, a-z, '_', '.' and '-'",
                      printable(key)));
    }
  }
  if (key.ends_with("-bin")) return {};
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) {
      return std::unexpected(
          fmt::format("invalid value for header `{}`: values must be printable ASCII", key));
    }
  }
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
      if (auto ok = check_header(key, value); !ok) return std::unexpected(ok.error());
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

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::string_view kMark = "<redacted>";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

}  // namespace kolv::telemetry
