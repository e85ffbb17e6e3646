// Client: the Bolt client an application holds: settings, TLS, a pool per server address,
// the routing table of routed URIs, and retry of transient failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kolv/bolt/connection.hpp"
#include "kolv/bolt/pool.hpp"
#include "kolv/bolt/retry.hpp"
#include "kolv/bolt/uri.hpp"

namespace kolv::bolt {

struct Settings {
  std::string uri;
  std::string user;
  std::string password;
  std::string database = "neo4j";
  std::size_t max_connections_per_address = 16;
  std::int64_t fetch_size = 200;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Checks the URI and prepares TLS; opens no connection. The client must be released
  // before the execution context behind `executor`.
  static BoltResult<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor,
                                                    Settings settings, RetryPolicy retry = {});

  // Runs a statement and reads all its rows.
  boost::asio::awaitable<BoltResult<QueryResult>> query(std::string query, Dict parameters,
                                                        bool read = false);
  // Runs a statement without reading rows; done when the server reported success.
  boost::asio::awaitable<BoltResult<QueryResult>> execute(std::string query, Dict parameters);

  // Connections open to all addresses, and the most ever open to one address.
  std::size_t open_connections() const;
  std::size_t peak_connections() const;

 private:
  Client(boost::asio::any_io_executor executor, Settings settings, Uri uri, RetryPolicy retry,
         std::shared_ptr<const ConnectionConfig> config);

  boost::asio::awaitable<BoltResult<QueryResult>> attempt(const Statement& statement, bool pull);
  boost::asio::awaitable<BoltResult<Address>> server_for(bool read);
  boost::asio::awaitable<BoltResult<void>> refresh_routing();
  std::shared_ptr<Pool> pool_for(const Address& address);
  void forget(const Address& address);

  boost::asio::any_io_executor executor_;
  Settings settings_;
  Uri uri_;
  RetryPolicy retry_;
  std::shared_ptr<const ConnectionConfig> config_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::optional<RoutingTable> table_;
  std::chrono::steady_clock::time_point table_expiry_;
  std::size_t next_server_ = 0;
};

}  // namespace kolv::bolt
