#include "kolv/core/random.hpp"

namespace kolv::core {

// Builds 64-bit Mersenne Twister engines seeded from random_device. Eight draws feed a seed_seq,
// so the seed is not a single 32-bit word.
std::mt19937_64 seeded_random_engine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

std::mt19937_64& thread_random_engine() {
  // thread_local gives each thread its own engine, seeded on that thread's first call, so no
  // engine is shared between threads.
  thread_local std::mt19937_64 engine = seeded_random_engine();
  return engine;
}

}  // namespace kolv::core
