#include "kolv/vector/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kolv/runtime/cpus.hpp"
#include "kolv/runtime/process.hpp"

namespace kolv::vector {

namespace {

// How long an idle thread keeps polling before it sleeps: back-to-back searches then skip
// the wake-up latency of a sleeping thread, which is a large share of a sub-millisecond scan.
constexpr auto kSpin = std::chrono::microseconds(300);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for up to kSpin; true when it became true.
template <class Ready>
bool spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

struct Job {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::exception_ptr error;  // the first failure, rethrown on the calling thread

  bool done() const { return finished.load(std::memory_order_acquire) == count; }

  // Claims and runs items until none is left.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    }
  }
};

// Never destroyed: its threads wait for work until the process ends. A forked child makes a
// pool of its own on first use, since the parent's threads did not follow it (and one of them
// may have held the pool's lock at the fork); the inherited one is left untouched.
class Pool {
 public:
  static Pool& instance() {
    static std::atomic<Pool*> current{nullptr};
    const runtime::ProcessGeneration generation = runtime::process_generation();
    Pool* pool = current.load(std::memory_order_acquire);
    if (pool != nullptr && pool->generation_ == generation) return *pool;
    auto fresh = std::unique_ptr<Pool>(new Pool(generation));
    if (!current.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel)) {
      if (pool->generation_ == generation) return *pool;  // another thread made it first
      current.store(fresh.get(), std::memory_order_release);
    }
    fresh->start();
    return *fresh.release();
  }

  std::size_t width() const { return threads_ + 1; }

  void run(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
      queued_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    job->work();
    if (!spin_until([&] { return job->done(); })) {
      std::unique_lock lock(job->mutex);
      job->all_done.wait(lock, [&] { return job->done(); });
    }
    if (job->error) std::rethrow_exception(job->error);
  }

 private:
  explicit Pool(runtime::ProcessGeneration generation)
      : generation_(generation), threads_(std::min<std::size_t>(runtime::usable_cpus() - 1, 31)) {}

  // After the pool is published: jobs queued before a thread starts wait for it in jobs_.
  void start() {
    for (std::size_t i = 0; i < threads_; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      spin_until([&] { return queued_.load(std::memory_order_acquire) != seen; });
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        seen = queued_.load(std::memory_order_relaxed);
        job = jobs_.front();
        // A job whose items are all claimed needs no further helpers.
        if (job->next.load(std::memory_order_relaxed) >= job->count) {
          jobs_.pop_front();
          continue;
        }
      }
      job->work();
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
    }
  }

  const runtime::ProcessGeneration generation_;
  const std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::atomic<std::uint64_t> queued_{0};  // jobs ever queued, polled by idle threads
};

}  // namespace

std::size_t parallel_width() {
  return Pool::instance().width();
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (count == 1) {
    body(0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = count;
  Pool::instance().run(job);
}

}  // namespace kolv::vector
