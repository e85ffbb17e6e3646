#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kolv/core/host_port.hpp"
#include "kolv/core/text.hpp"
#include "kolv/core/utf8.hpp"
#include "kolv/telemetry/env.hpp"
#include "kolv/telemetry/key_values.hpp"
#include "otlp.hpp"

namespace kolv::telemetry {

namespace {

constexpr std::string_view kDefaultEndpoint = "http://localhost:4317";

// The name of the first of the two variables that is set and not empty.
const char* set_either(const char* specific, const char* general) {
  for (const char* name : {specific, general}) {
    if (const char* v = std::getenv(name); v && *v) return name;
  }
  return nullptr;
}

const char* env_either(const char* specific, const char* general) {
  const char* name = set_either(specific, general);
  return name ? std::getenv(name) : nullptr;
}

bool authority_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

// gRPC reads a target as "scheme:rest" whenever the text allows, so "unix:4317" would name the
// Unix socket ./4317 and a host called dns, ipv4 or ipv6 would pick a resolver: every target is
// given in an explicit form. Address literals skip the name resolver altogether. `authority` is
// host:port as written, brackets included.
std::string grpc_target(std::string_view host, std::string_view authority) {
  in_addr v4{};
  in6_addr v6{};
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return fmt::format("ipv4:{}", authority);
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return fmt::format("ipv6:{}", authority);
  return fmt::format("dns:///{}", authority);
}

std::expected<void, std::string> read_endpoint(std::string_view text, OtlpSettings& out) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid endpoint `{}`: {}", shown_endpoint(text), reason));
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
  out.endpoint = shown_endpoint(text);
  out.authority =
      split->port ? std::string(authority) : fmt::format("{}:{}", authority, out.tls ? 443 : 80);
  out.target = grpc_target(split->host, out.authority);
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

// Keys gRPC or HTTP/2 owns, as gRPC 1.51 treats them when they come from us. Every "grpc-" key
// is gRPC's: it reads grpc-status from our own headers and fails each call (status 12), sends
// grpc-retry-pushback-ms on rewritten and drops grpc-timeout, grpc-encoding and the like.
// content-type, te, user-agent and content-length it writes itself, dropping or replacing ours;
// lb-token, lb-cost-bin and endpoint-load-metrics-bin belong to its load balancing. HTTP/2 names
// the host in ":authority" and forbids connection headers: gRPC sends host, connection,
// keep-alive, proxy-connection, transfer-encoding and upgrade on as they are, and a strict
// server or proxy refuses such a request as malformed.
bool reserved_key(std::string_view key) {
  static constexpr std::string_view kReserved[] = {"content-type",
                                                   "te",
                                                   "user-agent",
                                                   "content-length",
                                                   "host",
                                                   "connection",
                                                   "keep-alive",
                                                   "proxy-connection",
                                                   "transfer-encoding",
                                                   "upgrade",
                                                   "lb-token",
                                                   "lb-cost-bin",
                                                   "endpoint-load-metrics-bin"};
  if (key.starts_with("grpc-")) return true;
  for (std::string_view reserved : kReserved) {
    if (key == reserved) return true;
  }
  return false;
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
  if (reserved_key(key)) {
    return std::unexpected(fmt::format("invalid header key `{}`: reserved by gRPC or HTTP/2", key));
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
  if (const char* name =
          set_either("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    const auto timeout = env_export_timeout(name);
    if (!timeout) return std::unexpected(timeout.error());
    if (*timeout) s.timeout = **timeout;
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

std::expected<ExportSettings, std::string> export_settings_from_env(std::string_view configured) {
  auto exporter = otlp_settings_from_env(configured);
  if (!exporter) return std::unexpected(exporter.error());
  auto batch = BatchConfig::from_env();
  if (!batch) return std::unexpected(batch.error());
  return ExportSettings{std::move(*exporter), *batch};
}

std::expected<void, std::string> check_resource(const Fields& resource) {
  for (const auto& field : resource) {
    if (!core::is_valid_utf8(field.name)) {
      return std::unexpected(fmt::format("invalid resource attribute key `{}`: keys must be UTF-8",
                                         printable(field.name)));
    }
    const auto* text = std::get_if<std::string>(&field.value);
    if (text != nullptr && !core::is_valid_utf8(*text)) {
      return std::unexpected(fmt::format(
          "invalid value for resource attribute `{}`: values must be UTF-8", field.name));
    }
  }
  return {};
}

// By position, not by parsing: a malformed endpoint (a password holding '/', '?' or '#', or
// several '@'; a query holding an '@') must not show its password or its query either, and
// cutting a bit of host too many is harmless. Whatever lies between the "//" and the last '@'
// may be a password, and whatever follows the first '/', '?' or '#' after the "//" may be a
// path, query or fragment: only what is neither is shown.
std::string shown_endpoint(std::string_view text) {
  const auto at = text.rfind('@');
  const auto slashes = text.find("//");
  const std::size_t start =
      slashes != std::string_view::npos && (at == std::string_view::npos || slashes < at)
          ? slashes + 2
          : 0;
  const std::size_t host = at == std::string_view::npos ? start : at + 1;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  std::string shown(text.substr(0, start));
  if (host <= end) shown += text.substr(host, end - host);
  return shown;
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
