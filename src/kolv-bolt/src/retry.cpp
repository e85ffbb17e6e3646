/*
 * Supplies the steady-clock RetryClock and RetryPolicy's backoff arithmetic: wait doubles the
 * first wait per retry, scales it by a spread factor and caps it at max_wait, while next_spread
 * supplies that factor.
 */
#include "kolv/bolt/retry.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>

#include "kolv/core/random.hpp"

namespace kolv::bolt {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple keeps a cancelled timer from throwing, so cancellation just ends the sleep early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<RetryClock> steady_retry_clock() {
  // A single shared instance serves every caller.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::chrono::nanoseconds RetryPolicy::wait(int retry, double s) const {
  const double base = static_cast<double>(first_wait.count()) * std::pow(2.0, retry);
  const double spread = std::clamp(s, -1.0, 1.0) * spread_fraction;
  // For example, first_wait 100 ms, retry 2, spread 0.5 and spread_fraction 0.2 give 400 ms × 1.1
  // = 440 ms, unless max_wait is lower.
  const double ns = std::min(base * (1.0 + spread), static_cast<double>(max_wait.count()));
  return std::chrono::nanoseconds(std::llround(ns));
}

double RetryPolicy::next_spread() const {
  // An injected spread function replaces the random draw, making the waits repeatable.
  if (spread) return spread();
  return std::uniform_real_distribution<double>(-1.0, 1.0)(core::thread_random_engine());
}

}  // namespace kolv::bolt
