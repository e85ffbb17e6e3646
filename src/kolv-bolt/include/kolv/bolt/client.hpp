// Client: the Bolt client an application holds: settings, TLS, a pool per server address,
// the routing table of routed URIs, and retry of transient failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/bolt/error.hpp"
#include "kolv/bolt/packstream.hpp"
#include "kolv/bolt/retry.hpp"

namespace kolv::bolt {

struct Settings {
  std::string uri;
  std::string user;
  std::string password;
  std::string database = "neo4j";
  std::size_t max_connections_per_address = 16;
  std::int64_t fetch_size = 200;
  // Opening a connection (TCP connect, TLS, version handshake and login together) fails
  // after this long.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(30);
  // While an answer is owed, the longest silence accepted from a server that gives no bound
  // of its own in HELLO's hints, and the longest a chunk may take from its first byte to its
  // last. A long statement stays within it: the server sends keep-alives while it works, and
  // a long answer comes as many chunks.
  std::chrono::milliseconds answer_timeout = std::chrono::minutes(5);
};

// Which servers of a routed cluster may run a statement: the writers, or any reader.
enum class AccessMode { Write, Read };

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<List> rows;
  Dict summary;  // metadata of the final SUCCESS

  // The value of column `name` in `row`, or null when the column is missing.
  const Value* field(const List& row, std::string_view name) const;
};

class Client {
 public:
  // Checks the URI and prepares TLS; opens no connection. The client must be released
  // before the execution context behind `executor`.
  static BoltResult<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor,
                                                    Settings settings, RetryPolicy retry = {});
  // Statements still running keep what they use alive until they end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs a statement and reads all its rows.
  boost::asio::awaitable<BoltResult<QueryResult>> query(std::string query, Dict parameters,
                                                        AccessMode mode = AccessMode::Write);
  // Runs a statement without reading rows; done when the server reported success.
  boost::asio::awaitable<BoltResult<QueryResult>> execute(std::string query, Dict parameters);

  // Connections open to all addresses, and the most ever open to one address.
  std::size_t open_connections() const;
  std::size_t peak_connections() const;
  // Connections opened since the client was made: one that replaced another counts again.
  std::size_t opened_connections() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolv::bolt
