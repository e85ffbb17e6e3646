#include "pool.hpp"

#include <boost/asio/this_coro.hpp>

namespace kolv::bolt {

namespace asio = boost::asio;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    reused_ = other.reused_;
  }
  return *this;
}

void Lease::release() {
  if (auto pool = std::move(pool_)) pool->give_back(std::move(connection_));
}

Pool::Pool(asio::any_io_executor executor, Address address,
           std::shared_ptr<const ConnectionConfig> config, std::size_t max_size)
    : executor_(std::move(executor)),
      address_(std::move(address)),
      config_(std::move(config)),
      max_size_(max_size) {}

std::size_t Pool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::peak_count() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t Pool::opened_count() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  runtime::OneShot<Lease>::Sender waiter;
  bool has_waiter = false;
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mutex_);
    const bool usable = connection && connection->ready();
    if (!usable) {
      dropped = std::move(connection);
      --open_;
    }
    if (waiters_.empty()) {
      if (usable) idle_.push_back(std::move(connection));
    } else {
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      has_waiter = true;
      // A dropped connection's place passes to the waiter, which opens a new one.
      if (!usable) ++open_;
    }
  }
  // Sent outside the lock: a lease that cannot be delivered is destroyed, which gives it
  // back here again. A connection is closed outside the lock for the same reason.
  dropped.reset();
  if (has_waiter) waiter.send(Lease(shared_from_this(), std::move(connection)));
}

void Pool::purge_idle() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
    open_ -= idle.size();
  }
}

asio::awaitable<BoltResult<Lease>> Pool::acquire() {
  std::optional<runtime::OneShot<Lease>> wait;
  std::vector<std::unique_ptr<Connection>> dead;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      auto c = std::move(idle_.front());
      idle_.pop_front();
      if (c->sound_while_idle()) co_return Lease(shared_from_this(), std::move(c), true);
      dead.push_back(std::move(c));
      --open_;
    }
    if (open_ >= max_size_) {
      wait.emplace(executor_);
      waiters_.push_back(wait->sender());
    } else {
      ++open_;
      peak_ = std::max(peak_, open_);
    }
  }
  dead.clear();
  Lease lease;
  if (wait) {
    auto granted = co_await wait->receive();
    if (!granted) co_return std::unexpected(BoltError::connection("connection pool closed"));
    if (granted->has_connection()) co_return std::move(*granted);
    lease = std::move(*granted);
  } else {
    lease = Lease(shared_from_this(), nullptr);
  }
  // The lease holds a place without a connection: if opening fails, dropping it frees the
  // place for the next waiter.
  auto opened = co_await Connection::open(executor_, address_, config_);
  if (!opened) co_return std::unexpected(opened.error());
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  lease.connection_ = std::move(*opened);
  co_return lease;
}

}  // namespace kolv::bolt
