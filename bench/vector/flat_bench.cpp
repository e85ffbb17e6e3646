// Times FlatIndex search over vectors read from a file, with and without a scope filter, and
// reports the resident memory each stored memory takes. Driven by run_flat_bench.py.
//
//   kolv_flat_bench DATA ROWS DIM QUERIES K
//
// DATA holds ROWS*DIM float32 stored vectors, then QUERIES*DIM float32 queries, then ROWS
// uint8 scope flags (1: the row belongs to the filtered user). Prints one JSON object.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kolv/core/json.hpp"
#include "kolv/vector/flat.hpp"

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

Json payload(std::size_t i, bool target) {
  Json p = Json::object();
  p["text"] = "User mentioned preference number " + std::to_string(i) + " about travel plans";
  p["user_id"] = target ? "target-user" : "user-" + std::to_string(i % 97);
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
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DATA ROWS DIM QUERIES K\n", argv[0]);
    return 2;
  }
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
    payload_bytes += kolv::core::write_json(payload(i, flags[i] != 0)).size();
  // Payloads are built inside the measured span so their heap blocks count too.
  const std::size_t before = resident_bytes();
  for (std::size_t i = 0; i < rows; ++i) {
    auto r = index.insert_now(row_id(i), std::span<const float>(stored.data() + i * dim, dim),
                              payload(i, flags[i] != 0));
    if (!r) return 1;
  }
  const std::size_t after = resident_bytes();

  kolv::MemoryFilter filter;
  filter.user_id = "target-user";
  Json out = Json::object();
  for (bool filtered : {false, true}) {
    std::vector<double> ms;
    Json top = Json::array();
    for (int round = 0; round < 2; ++round) {  // the first round warms caches and threads
      ms.clear();
      top = Json::array();
      for (std::size_t q = 0; q < queries; ++q) {
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = index.search_now(std::span<const float>(query.data() + q * dim, dim), k,
                                     filtered ? &filter : nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (!hits) return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        Json ids = Json::array();
        for (const auto& h : *hits) ids.push_back(row_of(h.id));
        top.push_back(std::move(ids));
      }
    }
    Json& slot = out[filtered ? "filtered" : "unfiltered"];
    slot["median_ms"] = median(ms);
    slot["top"] = std::move(top);
  }
  out["resident_bytes_per_memory"] = static_cast<double>(after - before) / rows;
  out["vector_bytes"] = dim * sizeof(float);
  out["payload_bytes"] = static_cast<double>(payload_bytes) / rows;
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}
