// The routing table of a cluster: which servers route, read and write, and for how long.
#pragma once

#include <chrono>
#include <vector>

#include "kolv/bolt/error.hpp"
#include "kolv/bolt/packstream.hpp"
#include "uri.hpp"

namespace kolv::bolt {

struct RoutingTable {
  std::vector<Address> routers, readers, writers;
  // How long the table serves once fetched. Zero serves only the statement that fetched it.
  std::chrono::seconds ttl{0};
};

// Reads the table from the metadata of ROUTE's SUCCESS. Servers of unknown roles and
// entries that are not texts are skipped; an address that does not parse fails it. A ttl
// that is missing, negative or not an integer reads as zero.
BoltResult<RoutingTable> parse_routing_table(const Value& metadata);

// When a table fetched at `fetched` stops serving: a ttl past the clock's range saturates at
// its end instead of wrapping into the past.
std::chrono::steady_clock::time_point table_expiry(std::chrono::steady_clock::time_point fetched,
                                                   std::chrono::seconds ttl);

}  // namespace kolv::bolt
