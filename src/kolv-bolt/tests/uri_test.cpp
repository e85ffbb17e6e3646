#include "uri.hpp"

#include <gtest/gtest.h>

namespace kolv::bolt {
namespace {

TEST(BoltUri, SchemesHostsAndPorts) {
  struct Case {
    const char* uri;
    bool routed, tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"bolt://db.example", false, false, "db.example", 7687},
      {"bolt://127.0.0.1:17687", false, false, "127.0.0.1", 17687},
      {"bolt+s://db.example:443/", false, true, "db.example", 443},
      {"neo4j://localhost", true, false, "localhost", 7687},
      {"neo4j+s://[::1]:7000", true, true, "::1", 7000},
      {"bolt://[fe80::1]", false, false, "fe80::1", 7687},
  };
  for (const auto& c : cases) {
    auto u = parse_uri(c.uri);
    ASSERT_TRUE(u.has_value()) << c.uri << ": " << u.error().message;
    EXPECT_EQ(u->routed, c.routed) << c.uri;
    EXPECT_EQ(u->tls, c.tls) << c.uri;
    EXPECT_EQ(u->address.host, c.host) << c.uri;
    EXPECT_EQ(u->address.port, c.port) << c.uri;
  }
}

TEST(BoltUri, RefusedBeforeAnyNetworkUse) {
  struct Case {
    const char* uri;
    const char* error;
  };
  const Case cases[] = {
      {"localhost:7687", "invalid URI: expected scheme://host[:port]"},
      {"http://localhost",
       "unsupported URI scheme 'http' (expected bolt, bolt+s, neo4j or neo4j+s)"},
      {"Bolt://localhost",
       "unsupported URI scheme 'Bolt' (expected bolt, bolt+s, neo4j or neo4j+s)"},
      {"bolt+ssc://localhost",
       "the URI scheme bolt+ssc would trust any certificate and is not supported; to trust a "
       "private certificate, name its file in SSL_CERT_FILE and use bolt+s"},
      {"neo4j+ssc://localhost",
       "the URI scheme neo4j+ssc would trust any certificate and is not supported; to trust a "
       "private certificate, name its file in SSL_CERT_FILE and use neo4j+s"},
      {"bolt://user:s3cret@localhost",
       "the URI must not carry a user name or password; use the user and password settings"},
      {"bolt://", "invalid URI: missing host"},
      {"bolt://:7687", "invalid URI: missing host"},
      {"bolt://host:", "invalid URI: empty port"},
      {"bolt://host:0", "invalid URI: bad port"},
      {"bolt://host:65536", "invalid URI: bad port"},
      {"bolt://host:12ab", "invalid URI: bad port"},
      {"bolt://::1", "invalid URI: IPv6 hosts need brackets"},
      {"bolt://[::1", "invalid URI: unclosed IPv6 bracket"},
      {"bolt://host/db", "invalid URI: nothing may follow host[:port]"},
      {"neo4j://host?policy=eu", "invalid URI: nothing may follow host[:port]"},
  };
  for (const auto& c : cases) {
    auto u = parse_uri(c.uri);
    ASSERT_FALSE(u.has_value()) << c.uri;
    EXPECT_EQ(u.error().kind, BoltError::Kind::Config) << c.uri;
    EXPECT_EQ(u.error().message, c.error) << c.uri;
  }
}

TEST(BoltUri, RoutingTableAddresses) {
  auto a = parse_address("10.0.0.5:7688");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->text(), "10.0.0.5:7688");
  auto v6 = parse_address("[::1]:7687");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->text(), "[::1]:7687");
  auto bad = parse_address("host:x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid address: bad port");
}

}  // namespace
}  // namespace kolv::bolt
