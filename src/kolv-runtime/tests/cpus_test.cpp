/*
 * Tests the CPU-count path in three ways. The quota parsers are checked against literal cpu.max
 * and cfs texts. cpu_limit is checked against fake proc and cgroup trees written into temporary
 * directories. usable_cpus and Runtime::start are checked against the real affinity mask, narrowed
 * inside a separate thread. FakeRoot builds each tree from a path-to-text map and removes it when
 * destroyed, so no case sees another case's files.
 */
#include "kolv/runtime/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cgroup.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::runtime {
namespace {

namespace fs = std::filesystem;

TEST(CgroupQuota, CpuMaxTexts) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cpus;
  };
  // The 2^64-1 cases check the ceiling division without overflow. 18446744073709551615 over 2 is
  // 9223372036854775807 with remainder 1, rounded up to 9223372036854775808, while 2^64 itself
  // fails to parse.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2},
      {"100000 100000", 1},
      {"50000 100000", 1},
      {"600000 100000\n", 6},
      {"  300000 100000  \n", 3},
      {"18446744073709551615 1", static_cast<std::size_t>(18446744073709551615ull)},
      {"18446744073709551615 2", static_cast<std::size_t>(9223372036854775808ull)},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 100000 1", std::nullopt},
      {"18446744073709551616 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup::v2_limit(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CgroupQuota, CfsQuotaAndPeriodTexts) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<std::size_t> cpus;
  };
  // 250000 over 100000 rounds up to 3, and 1000 over 100000, below one period, still gives 1.
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"200000\n", "100000\n", 2},
      {"250000", "100000", 3},
      {"1000", "100000", 1},
      {"400000", "50000", 8},
      {"", "100000", std::nullopt},
      {"100000", "0", std::nullopt},
      {"100000", "", std::nullopt},
      {"-2", "100000", std::nullopt},
      {"12x", "100000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgroup::v1_limit(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// A made-up root holding /proc/self and /sys/fs/cgroup files, removed afterwards.
class FakeRoot {
 public:
  // The directory name joins the pid and a counter, so roots made one after another, or by
  // parallel test processes, do not collide.
  explicit FakeRoot(const std::map<std::string, std::string>& files)
      : root_(fs::temp_directory_path() /
              ("kolv-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    for (const auto& [path, text] : files) {
      const fs::path file = root_ / path;
      fs::create_directories(file.parent_path());
      // Parent directories come first. The ofstream temporary is flushed and closed at the end of
      // the statement, before the next file is written.
      std::ofstream(file) << text;
    }
  }
  ~FakeRoot() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// A single v2 mount whose root is "/" and whose mount point is /sys/fs/cgroup.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// A hybrid layout: v1 cpu mounted with cpuacct, a cpuset-only v1 mount, and v2 under unified.
constexpr const char* kHybridMounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupQuota, TheTightestQuotaOfTheProcessesCgroupAndItsAncestors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> cpus;
  };
  // Traced cases follow. In the first, the chain is sys/fs/cgroup, then a, then a/b: the top has
  // no cpu.max, a gives 4 and a/b says max, so 4. In the "shares a prefix" case only
  // sys/fs/cgroup/cpu is read, giving 5, and the y directory's 1 is never reached. In the last
  // hybrid case v1 gives 2 and v2 gives 4, so 2.
  const std::vector<Case> cases = {
      {"v2, the quota set on an ancestor",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       4},
      {"v2, the process's own cgroup tighter than its parent",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}},
       2},
      {"v2 inside a cgroup namespace: the mount's top is the process's cgroup",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cpu.max", "600000 100000\n"}},
       6},
      {"v2 without any quota",
       {{"proc/self/mountinfo", kV2Mount},
        {"proc/self/cgroup", "0::/a\n"},
        {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1 cpu controller mounted together with cpuacct",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "4:cpuset:/\n3:cpu,cpuacct:/docker/x\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 mount showing the process's own cgroup at its top",
       {{"proc/self/mountinfo",
         "33 32 0:30 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"proc/self/cgroup", "1:cpu:/docker/x\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 path outside the mount: only the mount's top counts",
       {{"proc/self/mountinfo",
         "33 32 0:30 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"proc/self/cgroup", "1:cpu:/elsewhere\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "500000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       5},
      {"v1 path that only shares a prefix with the mount's top is outside it",
       {{"proc/self/mountinfo",
         "33 32 0:30 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"proc/self/cgroup", "1:cpu:/docker/xy\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "500000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/y/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/y/cpu.cfs_period_us", "100000\n"}},
       5},
      {"v1 quota of -1 and a v2 hierarchy without the cpu controller",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "3:cpu,cpuacct:/\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a cpuset-only v1 mount is not the cpu controller",
       {{"proc/self/mountinfo",
         "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
        {"proc/self/cgroup", "4:cpuset:/\n"},
        {"sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"both versions set: the tighter wins",
       {{"proc/self/mountinfo", kHybridMounts},
        {"proc/self/cgroup", "3:cpu,cpuacct:/j\n0::/j\n"},
        {"sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/j/cpu.max", "400000 100000\n"}},
       2},
      {"no cgroup files at all", {}, std::nullopt},
  };
  // Each case gets a fresh FakeRoot, which is removed at the end of its iteration.
  for (const auto& c : cases) {
    FakeRoot root(c.files);
    EXPECT_EQ(cgroup::cpu_limit(root.path()), c.cpus) << c.name;
  }
}

// Uses the fixed-size cpu_set_t, so only CPUs below CPU_SETSIZE are listed.
std::vector<int> cpus_in_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

TEST(UsableCpus, FollowTheAffinityMaskOfTheCallingThread) {
  const std::size_t unnarrowed = usable_cpus();
  const std::vector<int> allowed = cpus_in_mask();
  ASSERT_FALSE(allowed.empty());
  // The unnarrowed count is at most the mask size and the hardware count, and lower when a quota
  // applies.
  EXPECT_LE(unnarrowed, allowed.size());
  EXPECT_LE(unnarrowed, std::max(1u, std::thread::hardware_concurrency()));
  // Widths larger than the number of allowed CPUs are skipped.
  for (const std::size_t width : {std::size_t{1}, std::size_t{2}}) {
    if (width > allowed.size()) continue;
    struct Seen {
      int set_result = -1;
      std::size_t cpus = 0;
      std::size_t workers = 0;
    } seen;
    // Narrowed in a thread of its own, so the rest of the test process keeps its mask.
    std::thread([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      // The narrowed mask takes the first width CPUs of the original mask.
      for (std::size_t i = 0; i < width; ++i) CPU_SET(allowed[i], &narrow);
      seen.set_result = sched_setaffinity(0, sizeof narrow, &narrow);
      seen.cpus = usable_cpus();
      // The runtime starts inside the narrowed thread, and its worker count is expected to match
      // the narrowed usable_cpus result.
      auto rt = Runtime::start();
      if (rt) seen.workers = (*rt)->worker_count();
    }).join();
    ASSERT_EQ(seen.set_result, 0);
    // A quota tighter than the mask still bounds it.
    EXPECT_EQ(seen.cpus, std::min(width, unnarrowed)) << width;
    EXPECT_EQ(seen.workers, seen.cpus) << width;
  }
}

}  // namespace
}  // namespace kolv::runtime
