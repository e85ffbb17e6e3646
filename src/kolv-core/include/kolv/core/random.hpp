// The random engines of the system, seeded one way from the system's entropy source.
#pragma once

#include <random>

namespace kolv::core {

// A fresh engine seeded with eight words from std::random_device. An engine is not
// thread-safe: keep it behind a lock, or use thread_random_engine.
std::mt19937_64 seeded_random_engine();

// This thread's engine, seeded on its first use in the thread.
std::mt19937_64& thread_random_engine();

}  // namespace kolv::core
