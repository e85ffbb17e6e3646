// A reader-writer lock that remembers an exception escaping an exclusive section, after
// which the data it guards can no longer be trusted.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace kolv::vector::detail {

class PoisonLock {
 public:
  class Exclusive {
   public:
    explicit Exclusive(PoisonLock& lock)
        : owner_(lock), guard_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Exclusive() {
      if (std::uncaught_exceptions() > exceptions_)
        owner_.poisoned_.store(true, std::memory_order_relaxed);
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    PoisonLock& owner_;
    std::unique_lock<std::shared_mutex> guard_;
    int exceptions_;
  };

  // A failing reader leaves the data as it was, so shared sections never poison.
  using Shared = std::shared_lock<std::shared_mutex>;

  Exclusive exclusive() { return Exclusive(*this); }
  Shared shared() { return Shared(mutex_); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kolv::vector::detail
