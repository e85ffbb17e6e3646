// Retry of statements the server failed as transient: exponential back-off with a random
// spread, on a clock and a spread source that tests can replace.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "kolv/bolt/error.hpp"

namespace kolv::bolt {

class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The steady clock, sleeping on a timer of the awaiting coroutine's executor.
std::shared_ptr<RetryClock> steady_retry_clock();

struct RetryPolicy {
  std::shared_ptr<RetryClock> clock = steady_retry_clock();
  // A value in [-1, 1] scaling the spread of each wait; uniformly random by default.
  std::function<double()> spread;
  std::chrono::nanoseconds first_wait = std::chrono::milliseconds(1);
  double spread_fraction = 0.42;
  std::chrono::nanoseconds max_wait = std::chrono::seconds(60);
  // No attempt starts later than this after the first one.
  std::chrono::nanoseconds max_elapsed = std::chrono::seconds(60);

  // The wait before retry number `retry` (0 for the first retry) with spread `s`.
  std::chrono::nanoseconds wait(int retry, double s) const;
  double next_spread() const;
};

// Runs `attempt` until it succeeds, fails with an error `retryable` refuses, or the policy's
// time runs out; the last error is returned.
template <class T, class Attempt, class Retryable>
boost::asio::awaitable<BoltResult<T>> with_retry(const RetryPolicy& policy, Attempt attempt,
                                                 Retryable retryable) {
  const auto start = policy.clock->now();
  for (int retry = 0;; ++retry) {
    BoltResult<T> result = co_await attempt();
    if (result || !retryable(result.error())) co_return result;
    const auto wait = policy.wait(retry, policy.next_spread());
    if (policy.clock->now() + wait - start > policy.max_elapsed) co_return result;
    co_await policy.clock->sleep(wait);
  }
}

// Retries the failures the server declared transient.
template <class T, class Attempt>
boost::asio::awaitable<BoltResult<T>> with_retry(const RetryPolicy& policy, Attempt attempt) {
  return with_retry<T>(policy, std::move(attempt),
                       [](const BoltError& e) { return e.transient(); });
}

}  // namespace kolv::bolt
