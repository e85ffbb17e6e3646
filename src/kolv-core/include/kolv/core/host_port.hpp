// Splitting a network authority, "host[:port]" or "[v6 literal][:port]", into host and port.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace kolv::core {

struct HostPort {
  std::string_view host;              // an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;  // absent when the authority names none
};

enum class HostPortError {
  MissingHost,
  EmptyPort,        // "host:"
  BadPort,          // not 1 to 65535 in decimal digits
  UnbracketedIpv6,  // more than one colon outside brackets
  UnclosedBracket,
  TextAfterBracket,  // "[v6]" followed by anything but ":port"
};

// The reason in a few words, for error texts ("missing host", "bad port", ...).
std::string_view describe(HostPortError error);

// Nothing but the syntax is checked: the host may be any text without a colon (or a bracketed
// literal), so that callers keep their own rules for names.
std::expected<HostPort, HostPortError> split_host_port(std::string_view authority);

}  // namespace kolv::core
