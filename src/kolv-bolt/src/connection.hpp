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

#include "chunking.hpp"
#include "kolv/bolt/client.hpp"
#include "kolv/bolt/error.hpp"
#include "messages.hpp"
#include "routing.hpp"
#include "uri.hpp"

namespace kolv::bolt {

struct ConnectionConfig {
  Credentials credentials;
  std::string user_agent = "kolv/0.1.0";
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain TCP
  std::optional<Dict> routing;                     // the routing context of routed URIs
  std::int64_t fetch_size = 200;
  // TCP connect, TLS, version handshake and login together.
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
  // The longest silence while an answer is owed, and the longest a chunk may take from its
  // first byte to its last, unless HELLO's hints give another.
  std::chrono::nanoseconds answer_timeout = std::chrono::minutes(5);
  std::size_t max_message = std::size_t{64} << 20;
};

struct Statement {
  std::string query;
  Dict parameters;
  std::string database;  // empty: the server's default
  AccessMode mode = AccessMode::Write;
};

// What a statement does with its rows: fetch them, or have the server drop them.
enum class Rows { Pull, Discard };

class Connection {
 public:
  // Connects, secures (for TLS configs), negotiates the version and authenticates, all
  // within the config's open timeout.
  static boost::asio::awaitable<BoltResult<std::unique_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, Address address,
      std::shared_ptr<const ConnectionConfig> config);

  // Sends GOODBYE when the session is still usable and the socket takes it without
  // blocking, then closes the socket.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One auto-commit statement. With Rows::Pull the rows are fetched in batches of the
  // config's fetch size while the server has more. The result comes only with the server's
  // final SUCCESS; after a FAILURE the session is reset before the error is returned, so it
  // stays usable.
  boost::asio::awaitable<BoltResult<QueryResult>> run(const Statement& statement, Rows rows);
  boost::asio::awaitable<BoltResult<RoutingTable>> route(const Dict& routing,
                                                         const std::string& database);

  // True when the session can take another statement.
  bool ready() const { return state_ == State::Ready; }
  // Checks an idle session without blocking: a socket that is readable has been closed by
  // its peer or holds bytes nobody asked for, and the session is dead either way.
  bool sound_while_idle();
  // True when the last statement failed while being written, before any byte of its
  // answer: the server cannot have run it, so it may be sent again elsewhere.
  bool failed_unanswered() const { return failed_unanswered_; }

 private:
  enum class State { Ready, Defunct };
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  Connection(Socket socket, Address address, std::shared_ptr<const ConnectionConfig> config,
             Clock::time_point open_deadline);

  boost::asio::awaitable<BoltResult<void>> connect_tls();
  boost::asio::awaitable<BoltResult<void>> handshake();
  boost::asio::awaitable<BoltResult<void>> authenticate();
  // Writes the batch; its answers are owed from here on.
  boost::asio::awaitable<BoltResult<void>> send(const Outbox& out);
  boost::asio::awaitable<BoltResult<void>> send_raw(const Bytes& bytes);
  boost::asio::awaitable<BoltResult<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<BoltResult<Response>> receive();
  // Reads the answers still owed, then RESET's; the session is Ready again on its SUCCESS.
  boost::asio::awaitable<void> recover();
  // The server's failure in `body`, returned once the session is reset.
  boost::asio::awaitable<BoltError> failed(const Value& body);

  // The steps of run: RUN's SUCCESS with the column names; the records up to the next
  // summary, true when the server has more; another PULL.
  boost::asio::awaitable<BoltResult<void>> read_header(QueryResult& result);
  boost::asio::awaitable<BoltResult<bool>> read_rows(QueryResult& result, Rows rows);
  boost::asio::awaitable<BoltResult<void>> pull_more();

  // When a write must be done: the open deadline while opening, else the silence bound from
  // now.
  Clock::time_point deadline() const;
  // When the wait for the next bytes ends: as for a write, but a chunk whose first bytes
  // arrived must be whole within the silence bound counted from them, so that a server
  // trickling bytes cannot hold a statement for ever. The bound holds a chunk, not a
  // message: the protocol promises one per bound, and a long answer arriving steadily is
  // progress.
  Clock::time_point read_deadline() const;
  // The session is unusable after these: the network failed, or the server broke the
  // protocol.
  BoltError broken(const std::string& what);
  BoltError broken_protocol(const std::string& what);
  BoltError timed_out(const char* waiting);
  BoltError chunk_timed_out();

  Socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<Socket&>> tls_;
  Address address_;
  std::shared_ptr<const ConnectionConfig> config_;
  Version version_;
  State state_ = State::Defunct;
  MessageReader reader_;
  std::vector<std::uint8_t> read_buffer_;
  int pending_ = 0;  // summaries still owed by the server for requests sent
  Clock::time_point last_read_;
  // When the first held byte of an unfinished chunk arrived, and which chunk that is (the
  // reader's count of whole chunks then); empty between chunks.
  std::optional<Clock::time_point> chunk_started_;
  std::uint64_t chunk_timed_ = 0;
  std::optional<Clock::time_point> open_deadline_;
  std::chrono::nanoseconds answer_timeout_;
  bool failed_unanswered_ = false;
  bool answered_ = false;  // a byte of the statement's answer arrived
};

}  // namespace kolv::bolt
