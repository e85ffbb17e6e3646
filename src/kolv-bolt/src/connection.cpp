#include "kolv/bolt/connection.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kolv::bolt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

const Value* QueryResult::field(const List& row, std::string_view name) const {
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
    if (columns[i] == name) return &row[i];
  return nullptr;
}

Connection::Connection(Socket socket, Address address,
                       std::shared_ptr<const ConnectionConfig> config)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      config_(std::move(config)),
      read_buffer_(16 * 1024) {}

Connection::~Connection() {
  boost::system::error_code ec;
  if (state_ == State::Ready) {
    // Best effort and without waiting for an answer: the server ends the session on it.
    Bytes bye;
    append_message(tag::goodbye, {}, bye);
    if (tls_)
      asio::write(*tls_, asio::buffer(bye), ec);
    else
      asio::write(socket_, asio::buffer(bye), ec);
  }
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

BoltError Connection::broken(const std::string& what) {
  state_ = State::Defunct;
  return BoltError::connection(fmt::format("connection to {} {}", address_.text(), what));
}

asio::awaitable<BoltResult<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, Address address,
    std::shared_ptr<const ConnectionConfig> config) {
  tcp::resolver resolver(executor);
  // Arguments are named first (g++ 12: see kolv/runtime/task.hpp).
  const std::string service = std::to_string(address.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, service, use);
  if (rec)
    co_return std::unexpected(
        BoltError::connection(fmt::format("cannot resolve {}: {}", address.text(), rec.message())));
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use);
  if (cec)
    co_return std::unexpected(BoltError::connection(
        fmt::format("cannot connect to {}: {}", address.text(), cec.message())));
  socket.set_option(tcp::no_delay(true));
  std::unique_ptr<Connection> c(new Connection(std::move(socket), std::move(address), config));
  if (c->config_->tls) {
    if (auto ok = co_await c->connect_tls(); !ok) co_return std::unexpected(ok.error());
  }
  if (auto ok = co_await c->handshake(); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await c->authenticate(); !ok) co_return std::unexpected(ok.error());
  c->state_ = State::Ready;
  co_return std::move(c);
}

asio::awaitable<BoltResult<void>> Connection::connect_tls() {
  tls_ = std::make_unique<asio::ssl::stream<Socket&>>(socket_, *config_->tls);
  SSL* ssl = tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string& host = address_.host;
  // The certificate must name the host we dialled: its address for IP literals, else its
  // name, which also goes out as SNI.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  tls_->set_verify_mode(asio::ssl::verify_peer);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, use);
  if (ec) {
    std::string reason = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
    co_return std::unexpected(broken("failed the TLS handshake: " + reason));
  }
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<void>> Connection::send(const Bytes& bytes) {
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, asio::buffer(bytes), use)
                      : co_await asio::async_write(socket_, asio::buffer(bytes), use);
  if (ec) co_return std::unexpected(broken("lost while sending: " + ec.message()));
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<std::size_t>> Connection::read_some(std::span<std::uint8_t> into) {
  auto [ec, n] =
      tls_ ? co_await tls_->async_read_some(asio::buffer(into.data(), into.size()), use)
           : co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use);
  if (ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return std::unexpected(broken("closed by the server"));
    co_return std::unexpected(broken("lost while receiving: " + ec.message()));
  }
  co_return n;
}

asio::awaitable<BoltResult<void>> Connection::handshake() {
  // Magic, then four proposals of [0, range, minor, major]: 5.8 down to 5.0, and 4.4.
  const std::array<std::uint8_t, 20> hello = {0x60, 0x60, 0xB0, 0x17, 0, 8, 8, 5, 0, 0,
                                              4,    4,    0,    0,    0, 0, 0, 0, 0, 0};
  const Bytes preamble(hello.begin(), hello.end());
  if (auto ok = co_await send(preamble); !ok) co_return ok;
  std::array<std::uint8_t, 4> answer{};
  std::size_t got = 0;
  while (got < answer.size()) {
    auto n = co_await read_some(std::span(answer).subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  const Version v{answer[3], answer[2]};
  if (answer == std::array<std::uint8_t, 4>{'H', 'T', 'T', 'P'})
    co_return std::unexpected(broken("answered with HTTP, not Bolt"));
  const bool known = (answer[0] == 0 && answer[1] == 0) &&
                     ((v.major == 5 && v.minor <= 8) || (v.major == 4 && v.minor == 4));
  if (!known) {
    state_ = State::Defunct;
    if (answer == std::array<std::uint8_t, 4>{})
      co_return std::unexpected(
          BoltError::protocol("the server supports none of the offered Bolt versions"));
    co_return std::unexpected(BoltError::protocol(
        fmt::format("the server chose an unknown Bolt version {}.{}", v.major, v.minor)));
  }
  version_ = v;
  co_return BoltResult<void>{};
}

asio::awaitable<BoltResult<void>> Connection::authenticate() {
  Bytes out;
  append_hello(version_, config_->user_agent, config_->credentials,
               config_->routing ? &*config_->routing : nullptr, out);
  int expected = 1;
  if (version_ >= Version{5, 1}) {
    append_logon(config_->credentials, out);
    expected = 2;
  }
  if (auto ok = co_await send(out); !ok) co_return ok;
  std::optional<BoltError> failure;
  for (int i = 0; i < expected; ++i) {
    auto r = co_await receive();
    if (!r) co_return std::unexpected(r.error());
    if (r->tag == tag::failure && !failure) failure = failure_error(r->body);
    if (r->tag == tag::record)
      co_return std::unexpected(BoltError::protocol("a record in answer to HELLO"));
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
    auto m = reader_.next();
    if (!m) {
      state_ = State::Defunct;
      co_return std::unexpected(BoltError::protocol(m.error()));
    }
    if (*m) {
      auto r = read_response(**m);
      if (!r) {
        state_ = State::Defunct;
        co_return r;
      }
      if (r->tag != tag::record) --pending_;
      co_return r;
    }
    auto n = co_await read_some(read_buffer_);
    if (!n) co_return std::unexpected(n.error());
    reader_.feed(std::span(read_buffer_).first(*n));
  }
}

asio::awaitable<void> Connection::recover() {
  Bytes out;
  append_message(tag::reset, {}, out);
  ++pending_;
  if (!co_await send(out)) co_return;
  for (;;) {
    auto r = co_await receive();
    if (!r) co_return;
    if (pending_ > 0) continue;
    state_ = r->tag == tag::success ? State::Ready : State::Defunct;
    co_return;
  }
}

asio::awaitable<BoltResult<QueryResult>> Connection::run(const Statement& st, bool pull) {
  Bytes out;
  append_run(st.query, st.parameters, st.database, st.read, out);
  if (pull)
    append_pull(config_->fetch_size, out);
  else
    append_discard_all(out);
  pending_ += 2;
  if (auto ok = co_await send(out); !ok) co_return std::unexpected(ok.error());

  QueryResult result;
  auto header = co_await receive();
  if (!header) co_return std::unexpected(header.error());
  if (header->tag == tag::failure) {
    auto error = failure_error(header->body);
    co_await recover();
    co_return std::unexpected(error);
  }
  if (header->tag != tag::success) {
    state_ = State::Defunct;
    co_return std::unexpected(BoltError::protocol("unexpected answer to RUN"));
  }
  if (const auto* fields = header->body.find("fields"); fields && fields->get<List>()) {
    for (const auto& f : *fields->get<List>())
      result.columns.push_back(f.get<std::string>() ? *f.get<std::string>() : std::string());
  }
  for (;;) {
    auto r = co_await receive();
    if (!r) co_return std::unexpected(r.error());
    if (r->tag == tag::record) {
      if (!pull) {
        state_ = State::Defunct;
        co_return std::unexpected(BoltError::protocol("a record in answer to DISCARD"));
      }
      result.rows.push_back(std::move(*r->body.get<List>()));
      continue;
    }
    if (r->tag == tag::failure) {
      // A failure while rows stream fails the whole statement: the rows so far are not
      // the statement's result.
      auto error = failure_error(r->body);
      co_await recover();
      co_return std::unexpected(error);
    }
    if (r->tag != tag::success) {
      state_ = State::Defunct;
      co_return std::unexpected(BoltError::protocol("unexpected answer to PULL"));
    }
    const auto* more = r->body.find("has_more");
    if (pull && more && more->get<bool>() && *more->get<bool>()) {
      Bytes again;
      append_pull(config_->fetch_size, again);
      ++pending_;
      if (auto ok = co_await send(again); !ok) co_return std::unexpected(ok.error());
      continue;
    }
    result.summary = std::move(*r->body.get<Dict>());
    co_return result;
  }
}

asio::awaitable<BoltResult<RoutingTable>> Connection::route(const Dict& routing,
                                                            const std::string& database) {
  Bytes out;
  append_route(version_, routing, database, out);
  ++pending_;
  if (auto ok = co_await send(out); !ok) co_return std::unexpected(ok.error());
  auto r = co_await receive();
  if (!r) co_return std::unexpected(r.error());
  if (r->tag == tag::failure) {
    auto error = failure_error(r->body);
    co_await recover();
    co_return std::unexpected(error);
  }
  if (r->tag != tag::success) {
    state_ = State::Defunct;
    co_return std::unexpected(BoltError::protocol("unexpected answer to ROUTE"));
  }
  const Value* rt = r->body.find("rt");
  RoutingTable table;
  if (!rt) co_return std::unexpected(BoltError::protocol("ROUTE answer without a table"));
  if (const auto* ttl = rt->find("ttl"); ttl && ttl->get<std::int64_t>())
    table.ttl = std::chrono::seconds(*ttl->get<std::int64_t>());
  const auto* servers = rt->find("servers");
  if (servers && servers->get<List>()) {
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
        if (!parsed) co_return std::unexpected(parsed.error());
        target->push_back(std::move(*parsed));
      }
    }
  }
  co_return table;
}

}  // namespace kolv::bolt
