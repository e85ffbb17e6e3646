/*
 * Parses the rt dictionary of a ROUTE reply into router, reader and writer address lists plus a
 * ttl, and computes when a fetched table expires without overflowing the clock.
 */
#include "routing.hpp"

#include <algorithm>

namespace kolv::bolt {

BoltResult<RoutingTable> parse_routing_table(const Value& metadata) {
  const Value* rt = metadata.find("rt");
  if (!rt || !rt->get<Dict>())
    return std::unexpected(BoltError::protocol("ROUTE answer without a table"));
  RoutingTable table;
  // get<std::int64_t> succeeds only for integers, so a text or float ttl leaves the default of
  // zero.
  if (const auto* ttl = rt->find("ttl"); ttl && ttl->get<std::int64_t>())
    table.ttl = std::chrono::seconds(std::max<std::int64_t>(*ttl->get<std::int64_t>(), 0));
  const auto* servers = rt->find("servers");
  // A table without a servers list is returned with all three lists empty but with its ttl.
  if (!servers || !servers->get<List>()) return table;
  for (const auto& s : *servers->get<List>()) {
    const auto* role = s.find("role");
    const auto* addresses = s.find("addresses");
    if (!role || !role->get<std::string>() || !addresses || !addresses->get<List>()) continue;
    const std::string& name = *role->get<std::string>();
    // Roles are matched exactly, so any other spelling is skipped as an unknown role.
    std::vector<Address>* target = name == "ROUTE"   ? &table.routers
                                   : name == "READ"  ? &table.readers
                                   : name == "WRITE" ? &table.writers
                                                     : nullptr;
    if (!target) continue;
    for (const auto& a : *addresses->get<List>()) {
      if (!a.get<std::string>()) continue;
      auto parsed = parse_address(*a.get<std::string>());
      // One address that does not parse discards the whole table, including the servers already
      // read.
      if (!parsed) return std::unexpected(parsed.error());
      target->push_back(std::move(*parsed));
    }
  }
  return table;
}

std::chrono::steady_clock::time_point table_expiry(std::chrono::steady_clock::time_point fetched,
                                                   std::chrono::seconds ttl) {
  using Clock = std::chrono::steady_clock;
  // Compared in seconds: converting a huge ttl to the clock's nanoseconds would overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - fetched);
  // If fetched lies within 10 seconds of the clock's end, any ttl of 10 seconds or more returns
  // time_point::max().
  if (ttl >= room) return Clock::time_point::max();
  return fetched + ttl;
}

}  // namespace kolv::bolt
