// Connection: one Bolt session over TCP or TLS, used by one statement at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv/bolt/chunking.hpp"
#include "kolv/bolt/error.hpp"
#include "kolv/bolt/messages.hpp"
#include "kolv/bolt/uri.hpp"

namespace kolv::bolt {

struct ConnectionConfig {
  Credentials credentials;
  std::string user_agent = "kolv/0.1.0";
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain TCP
  std::optional<Dict> routing;                     // the routing context of routed URIs
  std::int64_t fetch_size = 200;
};

struct Statement {
  std::string query;
  Dict parameters;
  std::string database;  // empty: the server's default
  bool read = false;
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<List> rows;
  Dict summary;  // metadata of the final SUCCESS

  // The value of column `name` in `row`, or null when the column is missing.
  const Value* field(const List& row, std::string_view name) const;
};

struct RoutingTable {
  std::vector<Address> routers, readers, writers;
  std::chrono::seconds ttl{0};
};

class Connection {
 public:
  // Connects, secures (for TLS configs), negotiates the version and authenticates.
  static boost::asio::awaitable<BoltResult<std::unique_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, Address address,
      std::shared_ptr<const ConnectionConfig> config);

  // Sends GOODBYE when the session is still usable, then closes the socket.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One auto-commit statement. With `pull` the rows are fetched in batches of the config's
  // fetch size while the server has more; without, they are discarded. The result comes
  // only with the server's final SUCCESS; after a FAILURE the session is reset before the
  // error is returned, so it stays usable.
  boost::asio::awaitable<BoltResult<QueryResult>> run(const Statement& statement, bool pull);
  boost::asio::awaitable<BoltResult<RoutingTable>> route(const Dict& routing,
                                                         const std::string& database);

  // True when the session can take another statement.
  bool ready() const { return state_ == State::Ready; }
  Version version() const { return version_; }
  const Address& address() const { return address_; }

 private:
  enum class State { Ready, Defunct };
  using Socket = boost::asio::ip::tcp::socket;

  Connection(Socket socket, Address address, std::shared_ptr<const ConnectionConfig> config);

  boost::asio::awaitable<BoltResult<void>> connect_tls();
  boost::asio::awaitable<BoltResult<void>> handshake();
  boost::asio::awaitable<BoltResult<void>> authenticate();
  boost::asio::awaitable<BoltResult<void>> send(const Bytes& bytes);
  boost::asio::awaitable<BoltResult<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<BoltResult<Response>> receive();
  // Reads the answers still owed, then RESET's; the session is Ready again on its SUCCESS.
  boost::asio::awaitable<void> recover();
  BoltError broken(const std::string& what);

  Socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<Socket&>> tls_;
  Address address_;
  std::shared_ptr<const ConnectionConfig> config_;
  Version version_;
  State state_ = State::Defunct;
  MessageReader reader_;
  std::vector<std::uint8_t> read_buffer_;
  int pending_ = 0;  // summaries still owed by the server for requests sent
};

}  // namespace kolv::bolt
