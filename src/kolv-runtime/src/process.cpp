#include "kolv/runtime/process.hpp"

#include <pthread.h>

#include <atomic>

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

}  // namespace kolv::runtime
