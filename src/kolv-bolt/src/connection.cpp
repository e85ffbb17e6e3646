/*
 * Runs one Bolt session over a TCP socket, optionally wrapped in TLS. open resolves, connects,
 * secures, negotiates a version and logs in under a single deadline, then clears that deadline so
 * that later waits are bounded by the answer timeout. Statement and handshake writes go through
 * send_raw and reads through read_some, both raced against a timer by bounded; receive feeds the
 * bytes read into the message reader until it yields a whole message. run sends RUN with PULL or
 * DISCARD and reads the header, the records and any further batches. A FAILURE at any step is
 * answered with RESET through failed and recover, which drain pending_, the count of summaries
 * still owed, so that the session can be used again.
 */
#include "connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <tuple>

namespace kolv::bolt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Completion errors come back as the first element of a tuple instead of being thrown, so each
// awaited operation yields (error_code, results...) for bounded and its callers to inspect.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// make_address succeeds only for a numeric IPv4 or IPv6 address, so host names come out false and
// are verified by name in connect_tls.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Awaits `op` until `deadline`. When the timer comes first the operation is cancelled and
// its error is asio::error::timed_out. (Callers name the operation before passing it; g++ 12:
// see kolv/runtime/task.hpp.)
template <class... R>
asio::awaitable<std::tuple<error_code, R...>> bounded(
    asio::awaitable<std::tuple<error_code, R...>> op,
    std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The timer runs on the awaiting coroutine's executor; the || operator returns a variant of
  // whichever finishes first and cancels the other.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto expiry = timer.async_wait(use);
  auto first = std::move(op) || std::move(expiry);
  auto done = co_await std::move(first);
  // Index 0 is the operation, whose own tuple is passed through unchanged with its error included.
  if (done.index() == 0) co_return std::get<0>(std::move(done));
  // The timer won: every result other than the error stays value-initialised, so a byte count
  // reads 0.
  std::tuple<error_code, R...> late{};
  std::get<0>(late) = asio::error::timed_out;
  co_return late;
}

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Whole seconds print as seconds and anything else as truncated milliseconds: 30 s gives "30 s",
  // 1500 ms gives "1500 ms".
  if (d % seconds(1) == nanoseconds(0))
    return fmt::format("{} s", duration_cast<seconds>(d).count());
  return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
}

// Probes of a silent peer: after a minute idle, every 10 s, given up after six.
void keep_alive(tcp::socket& socket) {
  // The keep_alive option's error is swallowed and the setsockopt results go unchecked, so a
  // socket that refuses these options is still used.
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}
}  // namespace

// Returns the row's value at the index of the first column with that name, or null when no column
// has the name or the row is shorter than the columns.
const Value* QueryResult::field(const List& row, std::string_view name) const {
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
    if (columns[i] == name) return &row[i];
  return nullptr;
}

// read_buffer_ caps one read at 16 KiB, and open_deadline_ stays set until open clears it, which
// switches every bound below from the open timeout to the answer timeout.
Connection::Connection(Socket socket, Address address,
                       std::shared_ptr<const ConnectionConfig> config,
                       Clock::time_point open_deadline)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      config_(std::move(config)),
      reader_(config_->max_message),
      read_buffer_(16 * 1024),
      open_deadline_(open_deadline),
      answer_timeout_(config_->answer_timeout) {}

Connection::~Connection() {
  error_code ec;
  // Best effort and without waiting for an answer: the server ends the session on it. The
  // last lease may be dropped on any thread, so the write never blocks: a socket whose send
  // buffer is full (a peer that stopped reading) is closed without it, and a TLS record
  // that would block is left unfinished.
  socket_.non_blocking(true, ec);
  // Only a session still Ready gets GOODBYE, and only when the switch to non-blocking succeeded; a
  // Defunct session, or one whose switch failed, goes straight to shutdown and close.
  if (state_ == State::Ready && !ec) {
    Outbox bye;
    bye.goodbye();
    if (tls_)
      asio::write(*tls_, asio::buffer(bye.bytes()), ec);
    else
      asio::write(socket_, asio::buffer(bye.bytes()), ec);
  }
  // Errors from shutdown and close land in ec and are dropped, since a destructor cannot report
  // them.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Marks the session Defunct while it builds the error, so callers only need to return that error.
BoltError Connection::broken(const std::string& what) {
  state_ = State::Defunct;
  return BoltError::connection(fmt::format("connection to {} {}", address_.text(), what));
}

BoltError Connection::broken_protocol(const std::string& what) {
  state_ = State::Defunct;
  return BoltError::protocol(what);
}

// While the session is opening, the message names the total open timeout; afterwards it names the
// silence bound, which HELLO's hints may have changed.
BoltError Connection::timed_out(const char* waiting) {
  if (open_deadline_)
    return broken(fmt::format("timed out {} after {} opening the session", waiting,
                              duration_text(config_->open_timeout)));
  return broken(
      fmt::format("timed out {}: silent for {}", waiting, duration_text(answer_timeout_)));
}

BoltError Connection::chunk_timed_out() {
  return broken(
      fmt::format("timed out waiting for an answer: a chunk still incomplete {} after its "
                  "first byte",
                  duration_text(answer_timeout_)));
}

// After opening, the bound slides: with the default five minutes, a write that starts at t must
// end by t + 5 min.
Connection::Clock::time_point Connection::deadline() const {
  return open_deadline_ ? *open_deadline_ : Clock::now() + answer_timeout_;
}

// For example, a chunk whose first byte came at t0 under a 5-minute bound must be whole by t0 + 5
// min, however many reads deliver bytes in between.
Connection::Clock::time_point Connection::read_deadline() const {
  if (open_deadline_ || !chunk_started_) return deadline();
  return *chunk_started_ + answer_timeout_;
}

asio::awaitable<BoltResult<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, Address address,
    std::shared_ptr<const ConnectionConfig> config) {
  // One deadline covers resolving, connecting, TLS and login; it is handed to the Connection so
  // that its own waits share it.
  const auto deadline = Clock::now() + config->open_timeout;
  // No Connection exists yet, so these errors mark no state; they only name the step that ran out
  // of time.
  const auto late = [&](const char* step) {
    return BoltError::connection(fmt::format("connection to {} timed out {} after {}",
                                             address.text(), step,
                                             duration_text(config->open_timeout)));
  };
  tcp::resolver resolver(executor);
  // Arguments are named first (g++ 12: see kolv/runtime/task.hpp).
  const std::string service = std::to_string(address.port);
  auto resolving = resolver.async_resolve(address.host, service, use);
  auto [rec, endpoints] = co_await bounded(std::move(resolving), deadline);
  if (rec == asio::error::timed_out) co_return std::unexpected(late("resolving"));
  if (rec)
    co_return std::unexpected(
        BoltError::connection(fmt::format("cannot resolve {}: {}", address.text(), rec.message())));
  tcp::socket socket(executor);
  // async_connect tries the resolved endpoints in turn until one connects; on failure, the error
  // is the last one it met.
  auto connecting = asio::async_connect(socket, endpoints, use);
  auto [cec, endpoint] = co_await bounded(std::move(connecting), deadline);
  if (cec == asio::error::timed_out) co_return std::unexpected(late("connecting"));
  if (cec)
    co_return std::unexpected(BoltError::connection(
        fmt::format("cannot connect to {}: {}", address.text(), cec.message())));
  // This overload throws boost::system::system_error on failure instead of returning an error
  // code.
  socket.set_option(tcp::no_delay(true));
  keep_alive(socket);
  // The constructor is private, so the Connection is built with new rather than make_unique.
  std::unique_ptr<Connection> c(
      new Connection(std::move(socket), std::move(address), config, deadline));
  if (c->config_->tls) {
    if (auto ok = co_await c->connect_tls(); !ok) co_return std::unexpected(ok.error());
  }
  // The order matters: TLS must wrap the socket before the Bolt preamble goes out, and
  // authenticate reads the version_ that handshake sets.
  if (auto ok = co_await c->handshake(); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await c->authenticate(); !ok) co_return std::unexpected(ok.error());
  // The state becomes Ready only here, so a failure in any step above leaves the Connection
  // Defunct and its destructor sends no GOODBYE.
  c->open_deadline_.reset();
  c->state_ = State::Ready;
  co_return std::move(c);
}

asio::awaitable<BoltResult<void>> Connection::connect_tls() {
  // The stream holds socket_ by reference; tls_ is declared after socket_, so it is destroyed
  // first.
  tls_ = std::make_unique<asio::ssl::stream<Socket&>>(socket_, *config_->tls);
  SSL* ssl = tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string& host = address_.host;
  // The certificate must name the host we dialled: its address for IP literals, else its
  // name, which also goes out as SNI.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must stand for a whole leftmost label, never for part of one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  tls_->set_verify_mode(asio::ssl::verify_peer);
  auto shaking = tls_->async_handshake(asio::ssl::stream_base::client, use);
  auto [ec] = co_await bounded(std::move(shaking), deadline());
  if (ec == asio::error::timed_out) co_return std::unexpected(timed_out("in the TLS handshake"));
  if (ec) {
    // When certificate verification did not pass, its reason replaces the transport's message as
    // the more telling one.
    std::string reason = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
    co_return std::unexpected(broken("failed the TLS handshake: " + reason));
  }
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<void>> Connection::send(const Outbox& out) {
  // A batch the outbox could not encode becomes a config error: nothing is written and no answers
  // are counted as owed.
  if (out.error()) co_return std::unexpected(BoltError::config(*out.error()));
  // Answers count as owed before the write, so a failed write still leaves them counted; the
  // session is Defunct after such a failure anyway.
  pending_ += out.answers();
  co_return co_await send_raw(out.bytes());
}

asio::awaitable<BoltResult<void>> Connection::send_raw(const Bytes& bytes) {
  const auto buffer = asio::buffer(bytes);
  std::tuple<error_code, std::size_t> done;
  if (tls_) {
    auto writing = asio::async_write(*tls_, buffer, use);
    done = co_await bounded(std::move(writing), deadline());
  } else {
    auto writing = asio::async_write(socket_, buffer, use);
    done = co_await bounded(std::move(writing), deadline());
  }
  const auto ec = std::get<0>(done);
  if (ec == asio::error::timed_out) co_return std::unexpected(timed_out("sending"));
  if (ec) {
    // Once an answer byte arrived the server has the statement, whatever a later write of
    // it (another PULL) meets.
    failed_unanswered_ = !answered_;
    co_return std::unexpected(broken("lost while sending: " + ec.message()));
  }
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<std::size_t>> Connection::read_some(std::span<std::uint8_t> into) {
  const auto buffer = asio::buffer(into.data(), into.size());
  std::tuple<error_code, std::size_t> done;
  if (tls_) {
    auto reading = tls_->async_read_some(buffer, use);
    done = co_await bounded(std::move(reading), read_deadline());
  } else {
    auto reading = socket_.async_read_some(buffer, use);
    done = co_await bounded(std::move(reading), read_deadline());
  }
  const auto [ec, n] = done;
  // Example with a 5-minute bound: a chunk started at t0 whose last byte came at t0 + 4 min hits
  // the timer at t0 + 5 min, which is before t0 + 9 min, so the error is the chunk bound rather
  // than silence.
  if (ec) {
    // A chunk whose bytes kept coming timed out on its whole; one that went quiet, on
    // silence.
    if (ec == asio::error::timed_out)
      co_return std::unexpected(chunk_started_ && !open_deadline_ &&
                                        Clock::now() < last_read_ + answer_timeout_
                                    ? chunk_timed_out()
                                    : timed_out("waiting for an answer"));
    // Both an orderly close and a TLS close without close_notify mean that the server hung up.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return std::unexpected(broken("closed by the server"));
    co_return std::unexpected(broken("lost while receiving: " + ec.message()));
  }
  // last_read_ feeds receive's chunk clock and lets a timeout tell a trickling chunk from a silent
  // one.
  last_read_ = Clock::now();
  answered_ = true;
  co_return n;
}

bool Connection::sound_while_idle() {
  if (state_ != State::Ready) return false;
  // A half-read message in the reader, or decrypted bytes still held by OpenSSL, mean that data
  // arrived which no statement asked for.
  bool sound = !reader_.partial() && !(tls_ && SSL_pending(tls_->native_handle()) > 0);
  if (sound) {
    std::uint8_t byte;
    ssize_t n;
    do {
      // Peeks at one byte without consuming it: 0 means the peer closed and 1 means unasked-for
      // bytes, so only EAGAIN or EWOULDBLOCK, with nothing to read, counts as sound.
      n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    sound = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // A dead session is closed without GOODBYE: nobody reads it.
  if (!sound) state_ = State::Defunct;
  return sound;
}

asio::awaitable<BoltResult<void>> Connection::handshake() {
  // Magic, then four proposals of [0, range, minor, major]: 5.8 down to 5.0, and 4.4.
  const std::array<std::uint8_t, 20> hello = {0x60, 0x60, 0xB0, 0x17, 0, 8, 8, 5, 0, 0,
                                              4,    4,    0,    0,    0, 0, 0, 0, 0, 0};
  const Bytes preamble(hello.begin(), hello.end());
  if (auto ok = co_await send_raw(preamble); !ok) co_return ok;
  std::array<std::uint8_t, 4> answer{};
  std::size_t got = 0;
  // A read may return fewer than four bytes, so reading continues under the open deadline until
  // the whole reply is in.
  while (got < answer.size()) {
    auto n = co_await read_some(std::span(answer).subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  // An HTTP server answers the preamble with a response whose first four bytes are these.
  if (answer == std::array<std::uint8_t, 4>{'H', 'T', 'T', 'P'})
    co_return std::unexpected(broken("answered with HTTP, not Bolt"));
  // The reply is laid out as [0, range, minor, major]: for example, 00 00 04 05 reads as 5.4.
  const Version v{answer[3], answer[2]};
  const bool offered = (v.major == 5 && v.minor <= 8) || (v.major == 4 && v.minor == 4);
  // All zeros is checked before the shape checks below, so the refusal gets its own message.
  if (answer == std::array<std::uint8_t, 4>{})
    co_return std::unexpected(
        BoltError::protocol("the server supports none of the offered Bolt versions"));
  if (answer[0] != 0)
    co_return std::unexpected(BoltError::protocol(
        fmt::format("the server's version reply {:02X} {:02X} {:02X} {:02X} is not a Bolt version",
                    answer[0], answer[1], answer[2], answer[3])));
  // Example: 00 03 08 05 reads as 5.8 down to 5.5; std::max keeps the low end at 0 when the range
  // exceeds the minor.
  if (answer[1] != 0)
    co_return std::unexpected(BoltError::protocol(fmt::format(
        "the server answered with a range of versions ({}.{} down to {}.{}), not one version",
        v.major, v.minor, v.major, std::max(0, v.minor - answer[1]))));
  if (!offered)
    co_return std::unexpected(BoltError::protocol(fmt::format(
        "the server chose Bolt version {}.{}, which was not offered", v.major, v.minor)));
  // version_ is set only once every check has passed.
  version_ = v;
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<void>> Connection::authenticate() {
  Outbox out;
  out.hello(version_, config_->user_agent, config_->credentials,
            config_->routing ? &*config_->routing : nullptr);
  // From 5.1 LOGON follows HELLO in the same write, so the loop below reads one answer for each
  // request in the batch.
  if (version_ >= Version{5, 1}) out.logon(config_->credentials);
  if (auto ok = co_await send(out); !ok) co_return ok;
  std::optional<BoltError> failure;
  // Every owed answer is read, even after a FAILURE, so that none stays pending; the first failure
  // is the one reported.
  for (int i = 0; i < out.answers(); ++i) {
    auto r = co_await receive();
    if (!r) co_return std::unexpected(r.error());
    if (r->tag == tag::record)
      co_return std::unexpected(broken_protocol("a record in answer to HELLO"));
    if (r->tag == tag::failure && !failure) failure = failure_error(r->body);
    // HELLO's SUCCESS may bound how long the server lets a session stay silent.
    const auto* hints = i == 0 && r->tag == tag::success ? r->body.find("hints") : nullptr;
    const auto* recv = hints ? hints->find("connection.recv_timeout_seconds") : nullptr;
    // Only a positive integer counts. A hint of 120 gives two minutes, and one of 10^12 is capped
    // at 31,536,000 seconds.
    if (recv && recv->get<std::int64_t>() && *recv->get<std::int64_t>() > 0) {
      // Capped at a year, so that now + bound never overflows the clock into the past.
      constexpr std::int64_t kLongestHint = 365LL * 24 * 3600;
      answer_timeout_ = std::chrono::seconds(std::min(*recv->get<std::int64_t>(), kLongestHint));
    }
  }
  if (failure) {
    // The server closes the session after a failed authentication.
    state_ = State::Defunct;
    co_return std::unexpected(*failure);
  }
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<Response>> Connection::receive() {
  for (;;) {
    // Messages already buffered are returned before anything more is read; a framing error or an
    // undecodable message makes the session Defunct.
    auto m = reader_.next();
    if (!m) co_return std::unexpected(broken_protocol(m.error()));
    if (*m) {
      auto r = read_response(**m);
      if (!r) {
        state_ = State::Defunct;
        co_return r;
      }
      // Each answer that is not a record settles one owed request.
      if (r->tag != tag::record) --pending_;
      co_return r;
    }
    // Between chunks only silence is bounded, so keep-alives between messages may run on.
    // A chunk not yet timed began with the last read, and its clock starts there; one that
    // was is the same chunk as long as no chunk was taken whole since.
    if (!reader_.inside_chunk()) {
      chunk_started_.reset();
    } else if (!chunk_started_ || reader_.chunks_read() != chunk_timed_) {
      chunk_started_ = last_read_;
      chunk_timed_ = reader_.chunks_read();
    }
    auto n = co_await read_some(read_buffer_);
    if (!n) co_return std::unexpected(n.error());
    reader_.feed(std::span(read_buffer_).first(*n));
  }
}

asio::awaitable<void> Connection::recover() {
  Outbox out;
  out.reset();
  // Failures end recovery quietly: send or receive has already marked the session Defunct, and
  // failed still returns the server's original error.
  if (!co_await send(out)) co_return;
  for (;;) {
    auto r = co_await receive();
    if (!r) co_return;
    // Example: RUN and PULL owe 2, and RUN's FAILURE leaves 1; RESET raises that to 2; PULL's
    // answer lowers it to 1 and the loop continues; RESET's SUCCESS brings it to 0 and the session
    // is Ready.
    if (pending_ > 0) continue;
    state_ = r->tag == tag::success ? State::Ready : State::Defunct;
    co_return;
  }
}

asio::awaitable<BoltError> Connection::failed(const Value& body) {
  auto error = failure_error(body);
  co_await recover();
  co_return error;
}

asio::awaitable<BoltResult<QueryResult>> Connection::run(const Statement& st, Rows rows) {
  // Both flags start false for each statement, so a later resend decision reflects only this
  // statement's writes and answers.
  failed_unanswered_ = false;
  answered_ = false;
  Outbox out;
  out.run(st.query, st.parameters, st.database, st.mode == AccessMode::Read);
  if (rows == Rows::Pull)
    out.pull(config_->fetch_size);
  else
    out.discard_all();
  // RUN and its PULL or DISCARD go out in one write, so two summaries are owed from here on.
  if (auto ok = co_await send(out); !ok) co_return std::unexpected(ok.error());
  QueryResult result;
  if (auto ok = co_await read_header(result); !ok) co_return std::unexpected(ok.error());
  // Each pass reads one batch; while has_more is true, another PULL asks for the next fetch_size
  // rows.
  for (;;) {
    auto more = co_await read_rows(result, rows);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return result;
    if (auto ok = co_await pull_more(); !ok) co_return std::unexpected(ok.error());
  }
}

asio::awaitable<BoltResult<void>> Connection::read_header(QueryResult& result) {
  auto header = co_await receive();
  if (!header) co_return std::unexpected(header.error());
  if (header->tag == tag::failure) co_return std::unexpected(co_await failed(header->body));
  if (header->tag != tag::success)
    co_return std::unexpected(broken_protocol("unexpected answer to RUN"));
  // A column name that is not a string becomes an empty string, so column indices stay aligned
  // with record fields; a missing fields list leaves no columns.
  if (auto* fields = header->body.find("fields"); fields && fields->get<List>()) {
    for (const auto& f : *fields->get<List>())
      result.columns.push_back(f.get<std::string>() ? *f.get<std::string>() : std::string());
  }
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<bool>> Connection::read_rows(QueryResult& result, Rows rows) {
  for (;;) {
    auto r = co_await receive();
    if (!r) co_return std::unexpected(r.error());
    if (r->tag == tag::record) {
      if (rows == Rows::Discard)
        co_return std::unexpected(broken_protocol("a record in answer to DISCARD"));
      result.rows.push_back(std::move(*r->body.get<List>()));
      continue;
    }
    // A failure while rows stream fails the whole statement: the rows so far are not the
    // statement's result.
    if (r->tag == tag::failure) co_return std::unexpected(co_await failed(r->body));
    if (r->tag != tag::success)
      co_return std::unexpected(broken_protocol(
          rows == Rows::Pull ? "unexpected answer to PULL" : "unexpected answer to DISCARD"));
    const auto* more = r->body.find("has_more");
    // Only PULL honours has_more; a DISCARD summary ends the statement whatever it says.
    if (rows == Rows::Pull && more && more->get<bool>() && *more->get<bool>()) co_return true;
    result.summary = std::move(*r->body.get<Dict>());
    co_return false;
  }
}

asio::awaitable<BoltResult<void>> Connection::pull_more() {
  Outbox again;
  again.pull(config_->fetch_size);
  co_return co_await send(again);
}

// Sends one ROUTE and reads its single answer; a FAILURE resets the session before the error
// returns, and the table is parsed from SUCCESS's body.
asio::awaitable<BoltResult<RoutingTable>> Connection::route(const Dict& routing,
                                                            const std::string& database) {
  Outbox out;
  out.route(routing, database);
  if (auto ok = co_await send(out); !ok) co_return std::unexpected(ok.error());
  auto r = co_await receive();
  if (!r) co_return std::unexpected(r.error());
  if (r->tag == tag::failure) co_return std::unexpected(co_await failed(r->body));
  if (r->tag != tag::success)
    co_return std::unexpected(broken_protocol("unexpected answer to ROUTE"));
  co_return parse_routing_table(r->body);
}

}  // namespace kolv::bolt
