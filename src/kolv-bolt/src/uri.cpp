/*
 * Parses a server URI or a routing-table address into an Address, and formats an Address back as
 * host:port. Both parsers go through a local split_host_port, which wraps core::split_host_port
 * and turns its error into a bare reason string. parse_address reports failures as protocol errors
 * and parse_uri reports them as config errors. parse_uri sets the tls and routed flags from the
 * scheme. It then trims one trailing "/", refuses user information, a path, a query or a fragment,
 * and only after that splits the host from the port.
 */
#include "uri.hpp"

#include <fmt/format.h>

#include "kolv/core/host_port.hpp"

namespace kolv::bolt {

std::string Address::text() const {
  // A colon in the host can only come from an IPv6 literal, so brackets keep its colons apart from
  // the port's: host "::1" with port 7687 gives "[::1]:7687".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// host[:port] or [v6][:port]; the error is the bare reason.
std::expected<Address, std::string> split_host_port(std::string_view s) {
  const auto split = core::split_host_port(s);
  if (!split) return std::unexpected(std::string(core::describe(split.error())));
  Address a;
  a.host = std::string(split->host);
  // With no port in the text, the Address keeps its default member value of 7687.
  if (split->port) a.port = *split->port;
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
  // Plain bolt leaves both flags false, giving a direct connection without TLS.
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
  // Only one trailing slash is removed, so "host:7687//" still holds a "/" and is refused by the
  // check for anything after the authority.
  if (authority.ends_with('/')) authority.remove_suffix(1);
  // The refusal quotes nothing from the URI, so a password written into it never reaches an error
  // text.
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
