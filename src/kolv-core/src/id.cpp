#include "kolv/core/id.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "kolv/core/random.hpp"

namespace kolv::core {

namespace {

// One process-wide generator: 48-bit millisecond time, then a 42-bit counter seeded at
// random each new millisecond (RFC 9562 6.2, method 1), then 32 random bits.
class V7Generator {
 public:
  Uuid next() {
    std::uint64_t now_ms = wall_ms();
    std::uint64_t rand_tail;
    std::uint64_t ms, counter;
    {
      std::lock_guard lock(mutex_);
      if (now_ms > last_ms_) {
        last_ms_ = now_ms;
        // Leave headroom so the counter rarely overflows within one millisecond.
        counter_ = rng_() & ((1ull << 41) - 1);
      } else if (++counter_ >= (1ull << 42)) {
        // Counter exhausted: borrow the next millisecond, keeping the order.
        ++last_ms_;
        counter_ = rng_() & ((1ull << 41) - 1);
      }
      ms = last_ms_;
      counter = counter_;
      rand_tail = rng_();
    }
    Uuid id;
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    // 12 high counter bits after the version nibble.
    const std::uint64_t hi = counter >> 30;
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((hi >> 8) & 0x0F));
    id.bytes[7] = static_cast<std::uint8_t>(hi & 0xFF);
    // Variant 10, then 30 low counter bits, then 32 random bits.
    const std::uint64_t lo = counter & ((1ull << 30) - 1);
    const std::uint64_t tail = (0b10ull << 62) | (lo << 32) | (rand_tail & 0xFFFFFFFFull);
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
    return id;
  }

 private:
  static std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & ((1ull << 48) - 1);
  }

  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  std::mt19937_64 rng_ = seeded_random_engine();
};

}  // namespace

Uuid new_memory_id() {
  static V7Generator generator;
  return generator.next();
}

}  // namespace kolv::core
