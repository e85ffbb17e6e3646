// How many CPUs this process may use: the default size of every thread pool.
#pragma once

#include <cstddef>

namespace kolv::runtime {

// The CPUs in the calling thread's affinity mask, bounded by a cgroup CPU quota (v2
// `cpu.max`, v1 `cpu.cfs_quota_us`) of the process's cgroup or any ancestor, and by
// std::thread::hardware_concurrency(); at least 1.
std::size_t usable_cpus();

}  // namespace kolv::runtime
