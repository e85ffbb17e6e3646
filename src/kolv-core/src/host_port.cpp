/*
 * Splits an address text into a host and an optional port, and gives a short message for each kind
 * of failure. A leading '[' marks a bracketed IPv6 host that runs to the first ']', and only ':'
 * and a port may follow it. Otherwise the last colon separates the port, and a second colon
 * anywhere is refused as an unbracketed IPv6 host. A port must be plain decimal digits in
 * 1..65535.
 */
#include "kolv/core/host_port.hpp"

#include <charconv>

namespace kolv::core {

std::string_view describe(HostPortError error) {
  switch (error) {
    case HostPortError::MissingHost:
      return "missing host";
    case HostPortError::EmptyPort:
      return "empty port";
    case HostPortError::BadPort:
      return "bad port";
    case HostPortError::UnbracketedIpv6:
      return "IPv6 hosts need brackets";
    case HostPortError::UnclosedBracket:
      return "unclosed IPv6 bracket";
    case HostPortError::TextAfterBracket:
      return "unexpected text after ']'";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "invalid address";
}

std::expected<HostPort, HostPortError> split_host_port(std::string_view s) {
  HostPort out;
  std::string_view port;
  bool has_port = false;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::UnclosedBracket);
    // The brackets are dropped: "[::1]:80" gives host "::1" and port 80, while "[]" leaves an
    // empty host that the MissingHost check below rejects.
    out.host = s.substr(1, close - 1);
    const auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected(HostPortError::TextAfterBracket);
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      // rfind and find disagree only when two or more colons are present, so "::1" fails here
      // while "h:80" passes.
      if (s.find(':') != colon) return std::unexpected(HostPortError::UnbracketedIpv6);
      port = s.substr(colon + 1);
      has_port = true;
      s = s.substr(0, colon);
    }
    out.host = s;
  }
  // The empty port is checked before the missing host, so ":" reports EmptyPort rather than
  // MissingHost.
  if (has_port && port.empty()) return std::unexpected(HostPortError::EmptyPort);
  if (out.host.empty()) return std::unexpected(HostPortError::MissingHost);
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign and must consume the whole port, so "80x", "+80", "-1" and an
    // overflowing value all fail, as does 0.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected(HostPortError::BadPort);
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace kolv::core
