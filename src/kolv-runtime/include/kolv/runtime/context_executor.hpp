// An executor that runs every handler of one task with that task's span context current, so
// the context follows the task across threads and strands instead of staying with a thread.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

#include "kolv/telemetry/context.hpp"

namespace kolv::runtime {

template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, telemetry::ContextHandle context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const telemetry::ContextHandle& context() const noexcept { return context_; }

  // The scheduler beneath a strand, without any task's context: for long-lived services
  // that outlive the operation that built them.
  auto get_inner_executor() const noexcept requires requires(const Inner& i) {
    i.get_inner_executor();
  }
  { return inner_.get_inner_executor(); }

  template <class Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, Property>::value auto require(
      const Property& p) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return ContextExecutor<Required>(boost::asio::require(inner_, p), context_);
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(
      const Property& p) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return ContextExecutor<Preferred>(boost::asio::prefer(inner_, p), context_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([context = context_, f = std::forward<Function>(f)]() mutable {
      telemetry::ContextScope scope(context);
      std::move(f)();
    });
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  telemetry::ContextHandle context_;
};

}  // namespace kolv::runtime
