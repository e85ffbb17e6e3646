// A cgroup's CPU quota as a number of CPUs, read under a given file-system root so that a
// made-up tree can stand in for /proc and /sys.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kolv::runtime::cgroup {

// The CPUs a v2 `cpu.max` text allows, rounded up ("150000 100000": 2); nullopt for "max"
// and for text that is not a quota.
std::optional<std::size_t> v2_limit(std::string_view cpu_max);

// The CPUs a v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` allow, rounded up; nullopt for
// a quota of -1 and for text that is not a quota.
std::optional<std::size_t> v1_limit(std::string_view quota, std::string_view period);

// The tightest quota set on the process's cgroups (`root`/proc/self/cgroup, mounted as
// `root`/proc/self/mountinfo says) or on any of their ancestors; nullopt when none is set.
std::optional<std::size_t> cpu_limit(const std::filesystem::path& root);

}  // namespace kolv::runtime::cgroup
