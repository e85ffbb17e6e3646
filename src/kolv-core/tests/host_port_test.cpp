/*
 * Table tests for split_host_port. Accepted authorities are checked for their host and optional
 * port, and refused ones for their error code and the text describe gives for it.
 */
#include "kolv/core/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kolv::core {
namespace {

TEST(SplitHostPort, HostsPortsAndIpv6Brackets) {
  struct Case {
    std::string authority;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  // Brackets are stripped from IPv6 hosts while a zone suffix like %eth0 is kept. "007" reads as
  // port 7, and 65535 is the largest accepted port.
  const Case cases[] = {
      {"db.example", "db.example", std::nullopt},
      {"127.0.0.1:4317", "127.0.0.1", 4317},
      {"[::1]", "::1", std::nullopt},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535},
      {"h:1", "h", 1},
      {"h:007", "h", 7},
  };
  for (const Case& c : cases) {
    const auto hp = split_host_port(c.authority);
    // Printing the description on failure shows which rule refused an authority that should have
    // parsed.
    ASSERT_TRUE(hp) << c.authority << ": " << describe(hp.error());
    EXPECT_EQ(hp->host, c.host) << c.authority;
    EXPECT_EQ(hp->port, c.port) << c.authority;
  }
}

TEST(SplitHostPort, RefusalsNameTheirReason) {
  struct Case {
    std::string authority;
    HostPortError error;
    std::string text;
  };
  // ":4317" lacks a host, yet ":" alone reports an empty port. Port 0, values over 65535, signs
  // and non-digits are all BadPort. Two or more colons without brackets count as unbracketed IPv6.
  const Case cases[] = {
      {"", HostPortError::MissingHost, "missing host"},
      {":4317", HostPortError::MissingHost, "missing host"},
      {"[]:1", HostPortError::MissingHost, "missing host"},
      {"host:", HostPortError::EmptyPort, "empty port"},
      {"[::1]:", HostPortError::EmptyPort, "empty port"},
      {":", HostPortError::EmptyPort, "empty port"},
      {"host:0", HostPortError::BadPort, "bad port"},
      {"host:65536", HostPortError::BadPort, "bad port"},
      {"host:99999999999", HostPortError::BadPort, "bad port"},
      {"host:12ab", HostPortError::BadPort, "bad port"},
      {"host:-1", HostPortError::BadPort, "bad port"},
      {"host:+1", HostPortError::BadPort, "bad port"},
      {"::1", HostPortError::UnbracketedIpv6, "IPv6 hosts need brackets"},
      {"::1:4317", HostPortError::UnbracketedIpv6, "IPv6 hosts need brackets"},
      {"[::1", HostPortError::UnclosedBracket, "unclosed IPv6 bracket"},
      {"[::1]4317", HostPortError::TextAfterBracket, "unexpected text after ']'"},
  };
  for (const Case& c : cases) {
    const auto hp = split_host_port(c.authority);
    // ASSERT stops the case before error() is read from a successful result.
    ASSERT_FALSE(hp) << c.authority;
    EXPECT_EQ(hp.error(), c.error) << c.authority;
    EXPECT_EQ(describe(hp.error()), c.text) << c.authority;
  }
}

}  // namespace
}  // namespace kolv::core
