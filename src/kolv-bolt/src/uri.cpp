#include "kolv/bolt/uri.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kolv::bolt {

std::string Address::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// host[:port] or [v6][:port]; the error is the bare reason.
std::expected<Address, std::string> split_host_port(std::string_view s) {
  Address a;
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 bracket");
    a.host = std::string(s.substr(1, close - 1));
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("unexpected text after ']'");
      port = rest.substr(1);
      if (port.empty()) return std::unexpected("empty port");
    }
  } else {
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      if (s.find(':') != colon) return std::unexpected("IPv6 hosts need brackets");
      port = s.substr(colon + 1);
      if (port.empty()) return std::unexpected("empty port");
      s = s.substr(0, colon);
    }
    a.host = std::string(s);
  }
  if (a.host.empty()) return std::unexpected("missing host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected("bad port");
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

}  // namespace

BoltResult<Address> parse_address(std::string_view text) {
  auto a = split_host_port(text);
  if (!a) return std::unexpected(BoltError::protocol("invalid address: " + a.error()));
  return std::move(*a);
}

BoltResult<Uri> parse_uri(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(BoltError::config("invalid URI: expected scheme://host[:port]"));
  const auto scheme = text.substr(0, sep);
  Uri uri;
  if (scheme == "bolt") {
  } else if (scheme == "bolt+s") {
    uri.tls = true;
  } else if (scheme == "neo4j") {
    uri.routed = true;
  } else if (scheme == "neo4j+s") {
    uri.routed = uri.tls = true;
  } else if (scheme == "bolt+ssc" || scheme == "neo4j+ssc") {
    return std::unexpected(BoltError::config(fmt::format(
        "the URI scheme {} would trust any certificate and is not supported; to trust a "
        "private certificate, name its file in SSL_CERT_FILE and use {}",
        scheme, scheme == "bolt+ssc" ? "bolt+s" : "neo4j+s")));
  } else {
    return std::unexpected(BoltError::config(fmt::format(
        "unsupported URI scheme '{}' (expected bolt, bolt+s, neo4j or neo4j+s)", scheme)));
  }
  auto authority = text.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(BoltError::config(
        "the URI must not carry a user name or password; use the user and password settings"));
  if (authority.find_first_of("/?#") != std::string_view::npos)
    return std::unexpected(BoltError::config("invalid URI: nothing may follow host[:port]"));
  auto address = split_host_port(authority);
  if (!address) return std::unexpected(BoltError::config("invalid URI: " + address.error()));
  uri.address = std::move(*address);
  return uri;
}

}  // namespace kolv::bolt
