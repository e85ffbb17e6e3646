// Times the Bolt client and Neo4jGraphStore one statement at a time on a running server.
//
//   kolv_neo4j_bench URI USER PASSWORD ROUNDS ENTITIES DIM
//
// roundtrip: "RETURN 1", read to its end. add: add_relations of two entities with
// embeddings and one relation (five statements). search: search_by_embedding over ENTITIES
// stored entities of DIM dimensions, limit 50, threshold 0.5. Prints one JSON object with
// the median microseconds per call of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kolv/runtime/runtime.hpp"
#include "neo4j.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<float> vector_for(std::mt19937& rng, int dim) {
  std::normal_distribution<float> n;
  std::vector<float> v(dim);
  for (auto& x : v) x = n(rng);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s URI USER PASSWORD ROUNDS ENTITIES DIM\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[1], user = argv[2], password = argv[3];
  const int rounds = std::stoi(argv[4]), entities = std::stoi(argv[5]), dim = std::stoi(argv[6]);
  // One worker: statements run one at a time here, and a single thread serves both the
  // socket and the awaiting task, as the driver it is compared with does.
  auto rt = *kolv::runtime::Runtime::start(1);
  auto made = kolv::runtime::block_on(
      *rt, kolv::graph::Neo4jGraphStore::create(rt->executor(), uri, user, password, "neo4j"));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  auto store = *made;
  kolv::bolt::Settings settings{uri, user, password};
  auto client = *kolv::bolt::Client::create(rt->executor(), settings);
  if (!kolv::runtime::block_on(*rt, store->reset())) return 1;

  auto time = [&](auto&& op) {
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      if (!op(i)) {
        std::fprintf(stderr, "operation failed\n");
        std::exit(1);
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return median(us);
  };

  const double roundtrip = time([&](int) {
    auto r = kolv::runtime::block_on(*rt, client->query("RETURN 1", {}));
    return r.has_value() && r->rows.size() == 1;
  });

  std::mt19937 rng(7);
  const kolv::MemoryFilter scope{std::string("u"), std::nullopt, std::nullopt, std::nullopt};
  const double add = time([&](int i) {
    const auto a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    std::vector<kolv::graph::Entity> ents = {{a, "t", vector_for(rng, dim), {}, 0},
                                             {b, "t", vector_for(rng, dim), {}, 0}};
    std::vector<kolv::graph::Relation> rels = {{a, "r", b, {}, 0, true}};
    return kolv::runtime::block_on(*rt, store->add_relations(rels, ents, scope)).has_value();
  });

  if (!kolv::runtime::block_on(*rt, store->reset())) return 1;
  for (int i = 0; i < entities; i += 2) {
    const auto a = "e" + std::to_string(i), b = "e" + std::to_string(i + 1);
    std::vector<kolv::graph::Entity> ents = {{a, "t", vector_for(rng, dim), {}, 0},
                                             {b, "t", vector_for(rng, dim), {}, 0}};
    std::vector<kolv::graph::Relation> rels = {{a, "r", b, {}, 0, true}};
    if (!kolv::runtime::block_on(*rt, store->add_relations(rels, ents, scope))) return 1;
  }
  std::size_t rows = 0;
  const double search = time([&](int) {
    auto r = kolv::runtime::block_on(
        *rt, store->search_by_embedding(vector_for(rng, dim), scope, 50, 0.0f));
    if (r) rows += r->size();
    return r.has_value();
  });
  std::printf(
      "{\"roundtrip_us\": %.1f, \"add_us\": %.1f, \"search_us\": %.1f, \"search_rows\": %.1f}\n",
      roundtrip, add, search, static_cast<double>(rows) / rounds);
  return 0;
}
