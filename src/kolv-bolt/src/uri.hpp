// The server URI: scheme (plain or TLS, direct or routed), host and port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kolv/bolt/error.hpp"

namespace kolv::bolt {

struct Address {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 7687;
  // host:port, IPv6 literals in brackets.
  std::string text() const;
  friend bool operator==(const Address&, const Address&) = default;
};

struct Uri {
  bool routed = false;  // neo4j, neo4j+s
  bool tls = false;     // bolt+s, neo4j+s
  Address address;
};

// Accepts bolt, bolt+s, neo4j and neo4j+s with an optional port (default 7687) and nothing
// after the authority but an optional "/". User information is refused: credentials have
// settings of their own, and error texts never repeat them.
BoltResult<Uri> parse_uri(std::string_view uri);

// An address as the server writes it in a routing table ("host:port", "[v6]:port").
BoltResult<Address> parse_address(std::string_view text);

}  // namespace kolv::bolt
