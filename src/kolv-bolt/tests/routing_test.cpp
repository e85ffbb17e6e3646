/*
 * Checks parse_routing_table against ROUTE metadata. Each case builds an "rt" dictionary whose
 * "servers" list holds role and address entries. It then compares the routers, readers and writers
 * as address text and the time to live, or, when parsing must fail, the error message.
 */
#include "routing.hpp"

#include <gtest/gtest.h>

namespace kolv::bolt {
namespace {

// Builds one entry of the "servers" list the way the metadata holds it.
Value server(const char* role, List addresses) {
  return Dict{{"role", role}, {"addresses", std::move(addresses)}};
}

std::vector<std::string> texts(const std::vector<Address>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.text());
  return out;
}

TEST(BoltRouting, TablesAreReadByRole) {
  struct Case {
    const char* label;
    Value metadata;
    std::vector<std::string> routers, readers, writers;
    std::int64_t ttl;
    std::string error;  // empty: the table reads
  };
  // The cases show that unknown roles and non-text addresses are dropped, and an entry without
  // addresses adds nothing. A missing or negative ttl reads as 0. A missing "rt" and a
  // non-dictionary "rt" fail with the same message. One address with a bad port fails the whole
  // table.
  const Case cases[] = {
      {"every role",
       Dict{{"rt", Dict{{"ttl", 300},
                        {"servers", List{server("WRITE", {"a:1"}), server("READ", {"b:2", "c:3"}),
                                         server("ROUTE", {"[::1]:4"})}}}}},
       {"[::1]:4"},
       {"b:2", "c:3"},
       {"a:1"},
       300,
       ""},
      {"unknown roles and non-text addresses are skipped",
       Dict{{"rt", Dict{{"servers", List{server("ARBITER", {"x:1"}), server("READ", {7, "b:2"}),
                                         Dict{{"role", "WRITE"}}}}}}},
       {},
       {"b:2"},
       {},
       0,
       ""},
      {"a negative time to live reads as zero",
       Dict{{"rt", Dict{{"ttl", -300}, {"servers", List{server("READ", {"b:2"})}}}}},
       {},
       {"b:2"},
       {},
       0,
       ""},
      {"no table", Dict{{"db", "neo4j"}}, {}, {}, {}, 0, "ROUTE answer without a table"},
      {"a table that is not a dictionary",
       Dict{{"rt", List{}}},
       {},
       {},
       {},
       0,
       "ROUTE answer without a table"},
      {"an address without a port",
       Dict{{"rt", Dict{{"servers", List{server("READ", {"b:x"})}}}}},
       {},
       {},
       {},
       0,
       "invalid address: bad port"},
  };
  for (const auto& c : cases) {
    auto t = parse_routing_table(c.metadata);
    if (!c.error.empty()) {
      ASSERT_FALSE(t.has_value()) << c.label;
      EXPECT_EQ(t.error().message, c.error) << c.label;
      continue;
    }
    // The message is only streamed when the assertion fails, which is when t holds an error.
    ASSERT_TRUE(t.has_value()) << c.label << ": " << t.error().message;
    // Addresses keep the order they have in the metadata, as in b:2 then c:3.
    EXPECT_EQ(texts(t->routers), c.routers) << c.label;
    EXPECT_EQ(texts(t->readers), c.readers) << c.label;
    EXPECT_EQ(texts(t->writers), c.writers) << c.label;
    EXPECT_EQ(t->ttl.count(), c.ttl) << c.label;
  }
}

}  // namespace
}  // namespace kolv::bolt
