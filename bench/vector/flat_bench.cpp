// Times FlatIndex search over vectors read from a file, with and without a scope filter, and
// reports the resident memory each stored memory takes. Driven by run_flat_bench.py.
//
//   kolv_flat_bench DATA ROWS DIM QUERIES K [USERS]
//
// DATA holds ROWS*DIM float32 stored vectors, then QUERIES*DIM float32 queries, then ROWS
// uint8 scope flags (1: the row belongs to user "scope-1", 2: to "scope-2", 0: to one of USERS
// other users, 97 by default). Prints one JSON object: median milliseconds per query unfiltered,
// for each scope, and on a tiny index (the cost of a call itself), with each query's top ids.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "flat.hpp"
#include "kolv/core/json.hpp"

namespace {

using kolv::Json;
using kolv::Uuid;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The row number in the 48 time bits of a version-7 id.
Uuid row_id(std::size_t i) {
  Uuid id;
  for (int b = 0; b < 6; ++b) id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * (5 - b)));
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  return id;
}

std::size_t row_of(const Uuid& id) {
  std::size_t i = 0;
  for (int b = 0; b < 6; ++b) i = (i << 8) | id.bytes[b];
  return i;
}

std::size_t other_users = 97;

Json payload(std::size_t i, std::uint8_t flag) {
  Json p = Json::object();
  p["text"] = "User mentioned preference number " + std::to_string(i) + " about travel plans";
  p["user_id"] =
      flag != 0 ? "scope-" + std::to_string(flag) : "user-" + std::to_string(i % other_users);
  p["agent_id"] = nullptr;
  p["run_id"] = nullptr;
  p["created_at"] = "2024-05-01T12:00:00Z";
  p["updated_at"] = "2024-05-01T12:00:00Z";
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s DATA ROWS DIM QUERIES K [USERS]\n", argv[0]);
    return 2;
  }
  if (argc == 7) other_users = std::stoul(argv[6]);
  const std::size_t rows = std::stoul(argv[2]), dim = std::stoul(argv[3]),
                    queries = std::stoul(argv[4]), k = std::stoul(argv[5]);
  std::vector<float> stored(rows * dim), query(queries * dim);
  std::vector<std::uint8_t> flags(rows);
  {
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f || std::fread(stored.data(), sizeof(float), stored.size(), f) != stored.size() ||
        std::fread(query.data(), sizeof(float), query.size(), f) != query.size() ||
        std::fread(flags.data(), 1, flags.size(), f) != flags.size()) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    std::fclose(f);
  }

  kolv::vector::FlatIndex index;
  std::size_t payload_bytes = 0;
  for (std::size_t i = 0; i < rows; ++i)
    payload_bytes += kolv::core::write_json(payload(i, flags[i])).size();
  // Payloads are built inside the measured span so their heap blocks count too.
  const std::size_t before = resident_bytes();
  for (std::size_t i = 0; i < rows; ++i) {
    auto r = index.insert_now(row_id(i), std::span<const float>(stored.data() + i * dim, dim),
                              payload(i, flags[i]));
    if (!r) return 1;
  }
  const std::size_t after = resident_bytes();

  // A call on an index of a few rows: what every search pays whatever the index holds.
  kolv::vector::FlatIndex tiny;
  for (std::size_t i = 0; i < 8; ++i)
    (void)tiny.insert_now(row_id(i), std::span<const float>(stored.data() + i * dim, dim),
                          payload(i, 0));

  Json out = Json::object();
  auto measure = [&](const char* name, kolv::vector::FlatIndex& on,
                     const kolv::MemoryFilter* filter) {
    std::vector<double> ms;
    Json top = Json::array();
    for (int round = 0; round < 3; ++round) {  // the first round warms caches and threads
      ms.clear();
      top = Json::array();
      for (std::size_t q = 0; q < queries; ++q) {
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = on.search_now(std::span<const float>(query.data() + q * dim, dim), k, filter);
        const auto t1 = std::chrono::steady_clock::now();
        if (!hits) std::exit(1);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        Json ids = Json::array();
        for (const auto& h : *hits) ids.push_back(row_of(h.id));
        top.push_back(std::move(ids));
      }
    }
    Json& slot = out[name];
    slot["median_ms"] = median(ms);
    slot["top"] = std::move(top);
  };
  kolv::MemoryFilter scope1, scope2;
  scope1.user_id = "scope-1";
  scope2.user_id = "scope-2";
  measure("tiny", tiny, nullptr);
  measure("unfiltered", index, nullptr);
  measure("scope-1", index, &scope1);
  measure("scope-2", index, &scope2);
  out["resident_bytes_per_memory"] = static_cast<double>(after - before) / rows;
  out["vector_bytes"] = dim * sizeof(float);
  out["payload_bytes"] = static_cast<double>(payload_bytes) / rows;
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}
