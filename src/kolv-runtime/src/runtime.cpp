/*
 * Starts a pool of worker threads that all run one shared io_context, and stops it on halt or
 * destruction. The destructor also handles a Runtime inherited by a forked child, whose workers
 * stayed in the parent. Each worker records its Runtime in a thread-local, which lets
 * on_worker_thread recognise calls from inside the pool. Each worker also counts its exit under
 * exits_, so halt can wait with a bound before joining. branch_executor gives a join branch its
 * own telemetry context around the running executor.
 */
#include "kolv/runtime/runtime.hpp"

#include <system_error>

#include "kolv/runtime/cpus.hpp"

namespace kolv::runtime {

namespace {
thread_local const Runtime* t_current_runtime = nullptr;
}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::start(std::size_t threads) {
  // A thread count of 0 means one worker per usable CPU.
  if (threads == 0) threads = usable_cpus();
  std::shared_ptr<Runtime> rt(new Runtime());
  // The work guard keeps run() from returning while the queue is empty, until halt or the
  // destructor resets it.
  rt->work_ = std::make_unique<asio::executor_work_guard<Executor>>(rt->context_->get_executor());
  try {
    rt->workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      // Each worker holds its own shared copies of the context and the exit counter, so both
      // outlive the Runtime when a worker ends up detached.
      rt->workers_.emplace_back([self = rt.get(), context = rt->context_, exits = rt->exits_] {
        t_current_runtime = self;
        context->run();
        {
          std::lock_guard lock(exits->mutex);
          ++exits->count;
        }
        exits->changed.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to start worker threads: ") + e.what());
  }
  return rt;
}

bool Runtime::on_worker_thread() const {
  return t_current_runtime == this;
}

bool Runtime::halt(std::chrono::milliseconds bound) {
  // Halting from a worker would wait on itself, and an inherited runtime has no workers in this
  // process, so both cases return false without stopping anything.
  if (inherited() || on_worker_thread()) return false;
  work_.reset();
  context_->stop();
  {
    std::unique_lock lock(exits_->mutex);
    // If some worker has not left run() within the bound, this returns false and joins none of
    // them.
    if (!exits_->changed.wait_for(lock, bound, [this] { return exits_->count == workers_.size(); }))
      return false;
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  return true;
}

Runtime::~Runtime() {
  if (inherited()) {
    // The workers stayed in the parent: joining them would wait forever, and the context's
    // locks may have been held by one of them at the fork. Everything is left unreleased.
    static_cast<void>(work_.release());
    static_cast<void>(new std::vector<std::thread>(std::move(workers_)));
    static_cast<void>(new std::shared_ptr<asio::io_context>(std::move(context_)));
    return;
  }
  work_.reset();
  context_->stop();
  const bool self_join = on_worker_thread();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so when the last reference drops on a worker, that worker is
    // detached and the others are joined.
    if (self_join && t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

asio::any_io_executor branch_executor(const asio::any_io_executor& running) {
  if (const auto* strand = running.target<Strand>()) {
    return Strand(strand->inner(), telemetry::fork_context());
  }
  // Not one of ours: the branch still gets its own context, around the same executor.
  if (const auto* other = running.target<ContextExecutor<asio::any_io_executor>>()) {
    return ContextExecutor<asio::any_io_executor>(other->inner(), telemetry::fork_context());
  }
  return ContextExecutor<asio::any_io_executor>(running, telemetry::fork_context());
}

}  // namespace kolv::runtime
