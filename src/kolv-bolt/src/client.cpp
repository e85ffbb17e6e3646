#include "kolv/bolt/client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "connection.hpp"
#include "pool.hpp"
#include "routing.hpp"

namespace kolv::bolt {

namespace asio = boost::asio;

// The client's state, shared with the statements that run, so that a client dropped while
// they do is released when the last one ends.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, Settings settings, Uri uri, RetryPolicy retry,
       std::shared_ptr<const ConnectionConfig> config)
      : executor_(std::move(executor)),
        settings_(std::move(settings)),
        uri_(std::move(uri)),
        retry_(std::move(retry)),
        config_(std::move(config)) {}

  asio::awaitable<BoltResult<QueryResult>> run(Statement statement, Rows rows);
  asio::awaitable<BoltResult<QueryResult>> attempt(const Statement& statement, Rows rows);
  asio::awaitable<BoltResult<Address>> server_for(AccessMode mode);
  asio::awaitable<BoltResult<void>> refresh_routing();
  std::shared_ptr<Pool> pool_for(const Address& address);
  // The routing table named a server that failed: the next statement fetches a fresh one.
  void expire_routing_table();
  // The routing table named a writer that no longer takes writes: it is dropped from the
  // writers, and the table is fetched again, unless a newer one no longer names it.
  void forget_writer(const Address& address);
  // Which failures go again: transient ones, and, for routed URIs, writes that met a
  // server the table wrongly named a writer, and statements whose table named no server for
  // their role (a cluster electing a leader names no writer for a while).
  bool retryable(const BoltError& error, AccessMode mode) const;

  asio::any_io_executor executor_;
  Settings settings_;
  Uri uri_;
  RetryPolicy retry_;
  std::shared_ptr<const ConnectionConfig> config_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::unique_ptr<RoutingTable> table_;
  std::chrono::steady_clock::time_point table_expiry_;
  std::size_t next_server_ = 0;
};

BoltResult<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor,
                                                   Settings settings, RetryPolicy retry) {
  auto uri = parse_uri(settings.uri);
  if (!uri) return std::unexpected(uri.error());
  if (settings.max_connections_per_address == 0)
    return std::unexpected(BoltError::config("the pool needs room for one connection"));
  if (settings.fetch_size <= 0 && settings.fetch_size != -1)
    return std::unexpected(BoltError::config("the fetch size must be positive or -1"));
  auto config = std::make_shared<ConnectionConfig>();
  config->credentials = {settings.user, settings.password};
  config->fetch_size = settings.fetch_size;
  config->open_timeout = settings.open_timeout;
  config->answer_timeout = settings.answer_timeout;
  if (uri->routed) config->routing = Dict{{"address", uri->address.text()}};
  if (uri->tls) {
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      // The system trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(asio::ssl::verify_peer);
      config->tls = std::move(ctx);
    } catch (const boost::system::system_error& e) {
      return std::unexpected(BoltError::config(std::string("TLS set-up failed: ") + e.what()));
    }
  }
  return std::shared_ptr<Client>(new Client(std::make_shared<Impl>(
      std::move(executor), std::move(settings), *uri, std::move(retry), config)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

std::shared_ptr<Pool> Client::Impl::pool_for(const Address& address) {
  std::lock_guard lock(mutex_);
  auto& pool = pools_[address.text()];
  if (!pool)
    pool =
        std::make_shared<Pool>(executor_, address, config_, settings_.max_connections_per_address);
  return pool;
}

std::size_t Client::open_connections() const {
  std::lock_guard lock(impl_->mutex_);
  std::size_t n = 0;
  for (const auto& [_, p] : impl_->pools_) n += p->open_count();
  return n;
}

std::size_t Client::peak_connections() const {
  std::lock_guard lock(impl_->mutex_);
  std::size_t n = 0;
  for (const auto& [_, p] : impl_->pools_) n = std::max(n, p->peak_count());
  return n;
}

std::size_t Client::opened_connections() const {
  std::lock_guard lock(impl_->mutex_);
  std::size_t n = 0;
  for (const auto& [_, p] : impl_->pools_) n += p->opened_count();
  return n;
}

void Client::Impl::expire_routing_table() {
  std::lock_guard lock(mutex_);
  if (table_) table_expiry_ = {};
}

void Client::Impl::forget_writer(const Address& address) {
  std::lock_guard lock(mutex_);
  if (table_ && std::erase(table_->writers, address) > 0) table_expiry_ = {};
}

bool Client::Impl::retryable(const BoltError& error, AccessMode mode) const {
  if (error.transient()) return true;
  if (!uri_.routed) return false;
  return error.kind == BoltError::Kind::Routing ||
         (mode == AccessMode::Write && error.stale_route());
}

asio::awaitable<BoltResult<void>> Client::Impl::refresh_routing() {
  std::vector<Address> routers;
  {
    std::lock_guard lock(mutex_);
    if (table_) routers = table_->routers;
  }
  // The address of the URI is the router of last resort.
  if (std::find(routers.begin(), routers.end(), uri_.address) == routers.end())
    routers.push_back(uri_.address);
  std::optional<BoltError> last;
  for (const auto& router : routers) {
    auto pool = pool_for(router);
    auto lease = co_await pool->acquire();
    if (!lease) {
      last = lease.error();
      continue;
    }
    auto table = co_await (*lease)->route(*config_->routing, settings_.database);
    if (!table) {
      if (table.error().kind == BoltError::Kind::Server) co_return std::unexpected(table.error());
      pool->purge_idle();
      last = table.error();
      continue;
    }
    // A table without a writer still serves reads: writes wait for one within their retry
    // budget.
    if (table->readers.empty()) {
      last = BoltError::protocol("the routing table names no reader");
      continue;
    }
    std::lock_guard lock(mutex_);
    table_expiry_ = table_expiry(std::chrono::steady_clock::now(), table->ttl);
    table_ = std::make_unique<RoutingTable>(std::move(*table));
    co_return BoltResult<void>{};
  }
  co_return std::unexpected(BoltError::connection(
      "no routing table could be fetched: " + (last ? last->display() : std::string("no router"))));
}

asio::awaitable<BoltResult<Address>> Client::Impl::server_for(AccessMode mode) {
  if (!uri_.routed) co_return uri_.address;
  for (bool refreshed = false;; refreshed = true) {
    {
      std::lock_guard lock(mutex_);
      // The statement that fetched the table uses it even when its time to live was zero.
      if (table_ && (refreshed || std::chrono::steady_clock::now() < table_expiry_)) {
        // A fresh table may still have lost its last writer to another statement.
        const auto& servers = mode == AccessMode::Read ? table_->readers : table_->writers;
        if (!servers.empty()) co_return servers[next_server_++ % servers.size()];
      }
    }
    // Another statement may have dropped the last writer of the table just fetched; the
    // retry fetches it again after a back-off.
    if (refreshed)
      co_return std::unexpected(BoltError::routing(
          fmt::format("the routing table for {} names no {}",
                      settings_.database.empty() ? std::string("the default database")
                                                 : "database " + settings_.database,
                      mode == AccessMode::Read ? "reader" : "writer")));
    if (auto ok = co_await refresh_routing(); !ok) co_return std::unexpected(ok.error());
  }
}

asio::awaitable<BoltResult<QueryResult>> Client::Impl::attempt(const Statement& statement,
                                                               Rows rows) {
  auto address = co_await server_for(statement.mode);
  if (!address) co_return std::unexpected(address.error());
  auto pool = pool_for(*address);
  for (bool resent = false;; resent = true) {
    auto lease = co_await pool->acquire();
    if (!lease) {
      expire_routing_table();
      co_return std::unexpected(lease.error());
    }
    auto result = co_await (*lease)->run(statement, rows);
    // The session was reset after the FAILURE and goes back to the pool; the table does not
    // name the server as a writer again.
    if (!result && uri_.routed && statement.mode == AccessMode::Write &&
        result.error().stale_route())
      forget_writer(*address);
    if (result || result.error().kind != BoltError::Kind::Connection) co_return result;
    // An idle connection can die between its check and the write; the server cannot have
    // run a statement whose write failed, so it goes once more on another connection.
    const bool resend = !resent && lease->reused() && (*lease)->failed_unanswered();
    *lease = Lease();
    pool->purge_idle();
    if (!resend) {
      expire_routing_table();
      co_return result;
    }
  }
}

asio::awaitable<BoltResult<QueryResult>> Client::Impl::run(Statement statement, Rows rows) {
  auto self = shared_from_this();
  co_return co_await with_retry<QueryResult>(
      retry_, [&] { return attempt(statement, rows); },
      [&](const BoltError& e) { return retryable(e, statement.mode); });
}

asio::awaitable<BoltResult<QueryResult>> Client::query(std::string query, Dict parameters,
                                                       AccessMode mode) {
  return impl_->run(
      Statement{std::move(query), std::move(parameters), impl_->settings_.database, mode},
      Rows::Pull);
}

asio::awaitable<BoltResult<QueryResult>> Client::execute(std::string query, Dict parameters) {
  return impl_->run(Statement{std::move(query), std::move(parameters), impl_->settings_.database,
                              AccessMode::Write},
                    Rows::Discard);
}

}  // namespace kolv::bolt
