#include "routing.hpp"

namespace kolv::bolt {

BoltResult<RoutingTable> parse_routing_table(const Value& metadata) {
  const Value* rt = metadata.find("rt");
  if (!rt || !rt->get<Dict>())
    return std::unexpected(BoltError::protocol("ROUTE answer without a table"));
  RoutingTable table;
  if (const auto* ttl = rt->find("ttl"); ttl && ttl->get<std::int64_t>())
    table.ttl = std::chrono::seconds(*ttl->get<std::int64_t>());
  const auto* servers = rt->find("servers");
  if (!servers || !servers->get<List>()) return table;
  for (const auto& s : *servers->get<List>()) {
    const auto* role = s.find("role");
    const auto* addresses = s.find("addresses");
    if (!role || !role->get<std::string>() || !addresses || !addresses->get<List>()) continue;
    const std::string& name = *role->get<std::string>();
    std::vector<Address>* target = name == "ROUTE"   ? &table.routers
                                   : name == "READ"  ? &table.readers
                                   : name == "WRITE" ? &table.writers
                                                     : nullptr;
    if (!target) continue;
    for (const auto& a : *addresses->get<List>()) {
      if (!a.get<std::string>()) continue;
      auto parsed = parse_address(*a.get<std::string>());
      if (!parsed) return std::unexpected(parsed.error());
      target->push_back(std::move(*parsed));
    }
  }
  return table;
}

}  // namespace kolv::bolt
