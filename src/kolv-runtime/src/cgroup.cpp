/*
 * Works out the tightest CPU quota on the process's cgroups, in whole CPUs, by reading proc and
 * cgroup files found below a given root. cpu_limit reads the mountinfo and cgroup tables. Then,
 * for v2 and after that for v1, it finds the matching mount and the process's path inside it. It
 * builds the chain of directories from the mount's top down to the process's own cgroup and reads
 * each directory's quota files. The smallest quota seen across both versions and all directories
 * wins. v2_limit and v1_limit turn single quota texts into CPUs, rounded up, through one shared
 * positive-integer parser and ceiling division.
 */
#include "cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kolv::runtime::cgroup {

namespace {

namespace fs = std::filesystem;

// An all-blank text gives an empty view. Otherwise leading and trailing spaces, tabs and line ends
// are dropped, so "  300000 100000  \n" becomes "300000 100000".
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Only a whole text of decimal digits with a nonzero value that fits in 64 bits passes. A sign,
// trailing characters, an empty text, zero or overflow all give nullopt, which is how "-1", "max"
// and "0" quotas drop out.
std::optional<std::uint64_t> positive(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// For 150000 over 100000 the quotient is 1, plus 1 for the nonzero remainder, giving 2. A quota
// below the period, such as 50000 over 100000, still gives 1.
std::optional<std::size_t> cpus_of(std::string_view quota, std::string_view period) {
  const auto q = positive(quota);
  const auto p = positive(period);
  if (!q || !p) return std::nullopt;
  // Rounded up without forming q + p, which could wrap for a quota near 2^64.
  return static_cast<std::size_t>(*q / *p + (*q % *p != 0 ? 1 : 0));
}

// Empty parts are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty part. When
// end is npos, substr takes the rest of the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// This is a whole-word match, so "cpu" is found in "rw,cpu,cpuacct" but not in "rw,cpuset".
bool lists(std::string_view comma_list, std::string_view word) {
  const auto words = split(comma_list, ',');
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Gives nullopt only when the file cannot be opened, so an existing empty file yields an empty
// string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing or unreadable file gives no lines rather than an error, and every lookup then comes up
// empty.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

enum class Version { V1, V2 };

struct Mount {
  std::string root;   // the cgroup path the mount shows at its top
  std::string point;  // where it is mounted
};

// The mount of the hierarchy holding the cpu controller, from a mountinfo table.
std::optional<Mount> find_mount(const std::vector<std::string>& mountinfo, Version version) {
  // Before " - ", fields 3 and 4 are the mount's root and mount point. After it come the
  // filesystem type, the source and the super options. For v1 those options must list cpu; for v2
  // any cgroup2 mount matches. The first matching line wins.
  for (const auto& line : mountinfo) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto before = split(std::string_view(line).substr(0, dash), ' ');
    const auto after = split(std::string_view(line).substr(dash + 3), ' ');
    // Lines too short to hold a root and mount point, or a type, source and options, are skipped
    // rather than indexed.
    if (before.size() < 5 || after.size() < 3) continue;
    const bool match = version == Version::V2 ? after[0] == "cgroup2"
                                              : after[0] == "cgroup" && lists(after[2], "cpu");
    if (match) return Mount{std::string(before[3]), std::string(before[4])};
  }
  return std::nullopt;
}

// The process's cgroup path in that hierarchy, from a /proc/<pid>/cgroup table.
std::optional<std::string> find_path(const std::vector<std::string>& table, Version version) {
  // Each line reads id:controllers:path. The v2 entry has id 0 and an empty controller list, while
  // a v1 entry matches when its list names cpu. Everything after the second colon is the path.
  for (const auto& line : table) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    // A line with fewer than two colons is skipped; a missing first colon carries npos through
    // into second.
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const bool match =
        version == Version::V2 ? id == "0" && controllers.empty() : lists(controllers, "cpu");
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The cgroup directories from the mount's top down to the process's own; a path outside
// the mount (another cgroup namespace) leaves only the top.
std::vector<fs::path> chain(const fs::path& root, const Mount& mount, std::string_view path) {
  // The mount point's leading slash is dropped so that joining puts it under root instead of
  // replacing root.
  const fs::path top = root / fs::path(mount.point).relative_path();
  std::vector<fs::path> dirs{top};
  // A mount root of "/" becomes empty, so every absolute path counts as inside. It keeps its
  // leading slash, whose empty first segment is then skipped.
  std::string_view mount_root = mount.root == "/" ? std::string_view() : mount.root;
  // The prefix must end at a slash or at the path's end. With mount root /docker/x, the path
  // /docker/xy is outside and /docker/x/y is inside.
  const bool inside = path.starts_with(mount_root) &&
                      (path.size() == mount_root.size() || path[mount_root.size()] == '/');
  if (!inside) return dirs;
  path.remove_prefix(mount_root.size());
  for (const auto segment : split(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    // A ".." segment climbs out of the known chain, so only the top is kept.
    if (segment == "..") return {top};
    dirs.push_back(dirs.back() / segment);
  }
  return dirs;
}

// A missing file, or a text that parses to nothing, gives nullopt, so a directory without a quota
// never tightens the limit.
std::optional<std::size_t> limit_in(const fs::path& dir, Version version) {
  if (version == Version::V2) {
    const auto text = read_text(dir / "cpu.max");
    return text ? v2_limit(*text) : std::nullopt;
  }
  const auto quota = read_text(dir / "cpu.cfs_quota_us");
  const auto period = read_text(dir / "cpu.cfs_period_us");
  return quota && period ? v1_limit(*quota, *period) : std::nullopt;
}

// Nullopt counts as no limit: two present values give the smaller, otherwise whichever one is
// present is returned.
std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<std::size_t> v2_limit(std::string_view cpu_max) {
  const auto fields = split(trim(cpu_max), ' ');
  // Exactly two space-separated fields are needed, and a quota of "max" means unlimited.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return cpus_of(fields[0], fields[1]);
}

std::optional<std::size_t> v1_limit(std::string_view quota, std::string_view period) {
  return cpus_of(trim(quota), trim(period));
}

// Both versions are tried because a hybrid host can have a v1 cpu mount and a v2 mount side by
// side. A version whose mount or path is missing is skipped. Each directory in each chain can only
// lower the limit.
std::optional<std::size_t> cpu_limit(const fs::path& root) {
  const auto mountinfo = lines_of(root / "proc/self/mountinfo");
  const auto table = lines_of(root / "proc/self/cgroup");
  std::optional<std::size_t> limit;
  for (const Version version : {Version::V2, Version::V1}) {
    const auto mount = find_mount(mountinfo, version);
    const auto path = find_path(table, version);
    if (!mount || !path) continue;
    for (const auto& dir : chain(root, *mount, *path))
      limit = tighter(limit, limit_in(dir, version));
  }
  return limit;
}

}  // namespace kolv::runtime::cgroup
