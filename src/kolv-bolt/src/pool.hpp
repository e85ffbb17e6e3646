// Pool: the connections to one server address, at most a fixed number at once, opened when
// first needed and lent to one statement at a time; waiters are served first come, first
// served.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "connection.hpp"
#include "kolv/runtime/oneshot.hpp"

namespace kolv::bolt {

class Pool;

// A connection on loan, or, while empty, the right to open one within the pool's limit.
// Giving it up returns a READY connection to the pool and drops any other, freeing its
// place.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool reused = false)
      : pool_(std::move(pool)), connection_(std::move(connection)), reused_(reused) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { release(); }

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }
  bool has_connection() const { return connection_ != nullptr; }
  // True for a connection that sat idle in the pool before this loan.
  bool reused() const { return reused_; }

 private:
  friend class Pool;
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  bool reused_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(boost::asio::any_io_executor executor, Address address,
       std::shared_ptr<const ConnectionConfig> config, std::size_t max_size);

  // A connection of this pool: an idle one that is still sound (dead ones are closed), a
  // new one while below the limit, or else the next one given back, after the waiters that
  // came earlier.
  boost::asio::awaitable<BoltResult<Lease>> acquire();

  // Drops the idle connections: after one of them was found broken the others, opened
  // before the same outage, are likely broken too.
  void purge_idle();

  // Connections open or being opened (lent and idle).
  std::size_t open_count() const;
  // The most that were ever open at once.
  std::size_t peak_count() const;
  // Connections opened since the pool was made.
  std::size_t opened_count() const;

 private:
  friend class Lease;
  void give_back(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  Address address_;
  std::shared_ptr<const ConnectionConfig> config_;
  std::size_t max_size_;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::deque<runtime::OneShot<Lease>::Sender> waiters_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::size_t opened_ = 0;
};

}  // namespace kolv::bolt
