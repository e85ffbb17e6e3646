#include "kolv/runtime/process.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kolv::runtime {

namespace {

std::atomic<ProcessGeneration> g_generation{0};

// Runs in the child only, where one thread exists: a lock-free counter is all it touches.
void advance_in_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ProcessGeneration process_generation() {
  static const bool installed = pthread_atfork(nullptr, nullptr, &advance_in_child) == 0;
  static_cast<void>(installed);
  return g_generation.load(std::memory_order_relaxed);
}

struct ForkQuietSection::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  bool forking = false;

  static Gate* current();
  // The fork handlers. The preparing thread keeps the mutex through fork(), so that no
  // section can be half-way through entering or leaving in the child.
  static void prepare();
  static void after_in_parent();
  static void after_in_child();

  // Replaced in a child. Never freed.
  static std::atomic<Gate*> g_gate;
};

std::atomic<ForkQuietSection::Gate*> ForkQuietSection::Gate::g_gate{nullptr};

ForkQuietSection::Gate* ForkQuietSection::Gate::current() {
  static const bool installed = [] {
    g_gate.store(new Gate());
    return pthread_atfork(&Gate::prepare, &Gate::after_in_parent, &Gate::after_in_child) == 0;
  }();
  static_cast<void>(installed);
  return g_gate.load();
}

void ForkQuietSection::Gate::prepare() {
  Gate* gate = g_gate.load();
  std::unique_lock lock(gate->mutex);
  gate->forking = true;
  gate->changed.wait(lock, [gate] { return gate->active == 0; });
  lock.release();
}

void ForkQuietSection::Gate::after_in_parent() {
  Gate* gate = g_gate.load();
  gate->forking = false;
  gate->mutex.unlock();
  gate->changed.notify_all();
}

void ForkQuietSection::Gate::after_in_child() {
  // The old gate stays locked by this thread's fork, and its waiters stayed in the parent:
  // the child starts with a fresh one.
  g_gate.store(new Gate());
}

ForkQuietSection::ForkQuietSection() : gate_(Gate::current()) {
  std::unique_lock lock(gate_->mutex);
  gate_->changed.wait(lock, [this] { return !gate_->forking; });
  ++gate_->active;
}

ForkQuietSection::~ForkQuietSection() {
  {
    std::lock_guard lock(gate_->mutex);
    --gate_->active;
  }
  gate_->changed.notify_all();
}

}  // namespace kolv::runtime
