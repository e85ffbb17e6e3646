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
  std::chrono::seconds ttl{0};
};

// Reads the table from the metadata of ROUTE's SUCCESS. Servers of unknown roles and
// entries that are not texts are skipped; an address that does not parse fails it.
BoltResult<RoutingTable> parse_routing_table(const Value& metadata);

}  // namespace kolv::bolt
