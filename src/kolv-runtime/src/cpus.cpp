/*
 * Counts the CPUs this process may use as the smallest of three bounds: the calling thread's
 * affinity mask, the hardware thread count and the cgroup quota under "/". The result is never
 * less than 1.
 */
#include "kolv/runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "cgroup.hpp"

namespace kolv::runtime {

namespace {

// 0 when the mask cannot be read. The set grows until it holds every CPU the kernel knows.
std::size_t affinity_cpus() {
  // sched_getaffinity fails with EINVAL while the set is smaller than the kernel's mask, so the
  // size doubles from 1024 up to 2^20 CPUs. Any other failure gives 0.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    const auto release = [](cpu_set_t* set) { CPU_FREE(set); };
    std::unique_ptr<cpu_set_t, decltype(release)> set(CPU_ALLOC(cpus), release);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0)
      return static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::size_t usable_cpus() {
  std::size_t count = affinity_cpus();
  const auto bound = [&count](std::size_t limit) {
    // A count of 0 means unknown, so the first known bound replaces it.
    count = count == 0 ? limit : std::min(count, limit);
  };
  if (const unsigned hardware = std::thread::hardware_concurrency(); hardware != 0) bound(hardware);
  if (const auto quota = cgroup::cpu_limit("/")) bound(*quota);
  return std::max<std::size_t>(count, 1);
}

}  // namespace kolv::runtime
