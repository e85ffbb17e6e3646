// Times bm25::rerank and FlatGraph::search_by_embedding on data written by run_graph_bench.py.
//
//   kolv_graph_bench bm25 DATA.json ROUNDS
//       DATA: {"relations": [[source, relationship, destination], ...], "queries": [...],
//              "limit": N}
//   kolv_graph_bench embedding DATA.bin ROWS DIM QUERIES LIMIT THRESHOLD
//       DATA: ROWS*DIM float32 entity vectors, then QUERIES*DIM float32 queries; entity i is
//       "e<i>" with the one relation (e<i>, has, t<i>), all under user "u".
//   kolv_graph_bench add STORED DIM USERS ROUNDS [single|batched]
//       The store's share of one graph add (one add_relations of 200 new entities with 64-dim
//       vectors and 100 relations, the searches of the entities' vectors with limit 50 and
//       threshold 0.5, one invalidate_relations) over STORED entities (DIM-dim vectors, none
//       when DIM is 0) and STORED / 2 relations spread over USERS users, the add's user one
//       of them; a fresh add every round. The searches are one search_by_embedding per vector
//       ("single") or one search_by_embeddings for all of them ("batched", the default).
//   kolv_graph_bench similar ENTITIES [single|batched]
//       One add of ENTITIES entities whose 8-dim vectors are nearly parallel (every pair above
//       the threshold) and a chain of relations between them, then its searches.
//
// Prints one JSON object: the median milliseconds per call (per add) and what was found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bm25.hpp"
#include "kolv/core/json.hpp"
#include "kolv/graph/flat.hpp"
#include "run_here.hpp"

namespace {

using kolv::Json;
using kolv::graph::testing::run_here;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int bm25_bench(const char* path, int rounds) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto data = kolv::core::parse_json(text.str());
  if (!data) return 1;
  std::vector<kolv::graph::GraphSearchResult> results;
  for (const auto& r : data->at("relations")) {
    results.push_back(
        {{r.at(0).get<std::string>(), r.at(1).get<std::string>(), r.at(2).get<std::string>()},
         0.5f});
  }
  const std::size_t limit = data->at("limit").get<std::size_t>();
  std::vector<double> ms;
  Json top = Json::array();
  for (int round = 0; round < rounds; ++round) {
    top = Json::array();
    for (const auto& q : data->at("queries")) {
      const auto t0 = Clock::now();
      auto ranked = kolv::graph::bm25::rerank(results, q.get<std::string>(), limit);
      ms.push_back(ms_since(t0));
      Json scores = Json::array();
      for (const auto& r : ranked) scores.push_back(static_cast<double>(*r.score));
      top.push_back(std::move(scores));
    }
  }
  Json out = {{"median_ms", median(ms)}, {"scores", std::move(top)}};
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}

int embedding_bench(const char* path, std::size_t rows, std::size_t dim, std::size_t queries,
                    std::size_t limit, float threshold) {
  std::vector<float> stored(rows * dim), query(queries * dim);
  std::FILE* f = std::fopen(path, "rb");
  if (!f || std::fread(stored.data(), sizeof(float), stored.size(), f) != stored.size() ||
      std::fread(query.data(), sizeof(float), query.size(), f) != query.size()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::fclose(f);

  kolv::graph::FlatGraph graph;
  kolv::MemoryFilter scope;
  scope.user_id = "u";
  const auto load0 = Clock::now();
  std::vector<kolv::graph::Entity> entities(rows);
  std::vector<kolv::graph::Relation> relations(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    entities[i].name = "e" + std::to_string(i);
    entities[i].entity_type = "Concept";
    entities[i].embedding.emplace(stored.begin() + i * dim, stored.begin() + (i + 1) * dim);
    relations[i].triple = {entities[i].name, "has", "t" + std::to_string(i)};
  }
  stored = {};
  run_here(graph.add_relations(std::move(relations), std::move(entities), scope));
  const double load_ms = ms_since(load0);

  std::vector<double> ms;
  Json found = Json::array();
  for (int round = 0; round < 2; ++round) {  // the first round warms caches and threads
    ms.clear();
    found = Json::array();
    for (std::size_t q = 0; q < queries; ++q) {
      const std::vector<float> v(query.begin() + q * dim, query.begin() + (q + 1) * dim);
      const auto t0 = Clock::now();
      auto hits = *run_here(graph.search_by_embedding(v, scope, limit, threshold));
      ms.push_back(ms_since(t0));
      Json rows_found = Json::array();
      for (const auto& h : hits) rows_found.push_back(std::stoul(h.triple.source.substr(1)));
      found.push_back(std::move(rows_found));
    }
  }
  Json out = {{"median_ms", median(ms)}, {"load_ms", load_ms}, {"found", std::move(found)}};
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}

// Vectors of normal-ish numbers from a fixed generator: few pairs pass a 0.5 threshold.
class Vectors {
 public:
  explicit Vectors(std::uint32_t seed) : rng_(seed) {}
  std::vector<float> next(std::size_t dim, float spread = 1.0f, const float* base = nullptr) {
    std::vector<float> v(dim);
    for (std::size_t i = 0; i < dim; ++i) v[i] = (base ? base[i] : 0.0f) + spread * normal_(rng_);
    return v;
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> normal_;
};

kolv::MemoryFilter user(std::size_t u) {
  kolv::MemoryFilter f;
  f.user_id = "user" + std::to_string(u);
  return f;
}

enum class Searches { Single, Batched };

Searches searches_of(int argc, char** argv, int at) {
  return argc > at && std::string(argv[at]) == "single" ? Searches::Single : Searches::Batched;
}

// The store calls of one graph add, as the add pipeline makes them; the hits found.
std::size_t one_add(kolv::graph::FlatGraph& graph, std::vector<kolv::graph::Relation> relations,
                    std::vector<kolv::graph::Entity> entities, const kolv::MemoryFilter& scope,
                    std::size_t limit, Searches searches) {
  std::vector<std::vector<float>> vectors;
  for (const auto& e : entities) vectors.push_back(*e.embedding);
  std::vector<kolv::GraphRelation> outdated;
  for (std::size_t i = 0; i < relations.size() && i < 2; ++i)
    outdated.push_back(relations[i].triple);
  run_here(graph.add_relations(std::move(relations), std::move(entities), scope));
  std::size_t hits = 0;
  if (searches == Searches::Batched) {
    const auto found = run_here(graph.search_by_embeddings(
        std::move(vectors), scope, limit, 0.5f, kolv::graph::SearchFailure::CountsAsNoHits));
    for (const auto& h : *found) hits += h.size();
  } else {
    for (auto& v : vectors) {
      hits += run_here(graph.search_by_embedding(std::move(v), scope, limit, 0.5f))->size();
    }
  }
  run_here(graph.invalidate_relations(std::move(outdated), scope));
  return hits;
}

int add_bench(std::size_t stored, std::size_t dim, std::size_t users, int rounds,
              Searches searches) {
  constexpr std::size_t kNew = 200, kNewRelations = 100, kNewDim = 64;
  Vectors vectors(7);
  kolv::graph::FlatGraph graph;
  const auto load0 = Clock::now();
  // Entity i belongs to user i % users; relation i joins entities 2i and 2i + 1 of one user.
  for (std::size_t u = 0; u < users; ++u) {
    std::vector<kolv::graph::Entity> entities;
    std::vector<kolv::graph::Relation> relations;
    for (std::size_t i = u; i < stored; i += users) {
      kolv::graph::Entity e;
      e.name = "stored" + std::to_string(i);
      e.entity_type = "Concept";
      if (dim != 0) e.embedding = vectors.next(dim);
      entities.push_back(std::move(e));
      if (entities.size() % 2 == 0) {
        kolv::graph::Relation r;
        r.triple = {entities[entities.size() - 2].name, "relates_to", entities.back().name};
        relations.push_back(std::move(r));
      }
    }
    run_here(graph.add_relations(std::move(relations), std::move(entities), user(u)));
  }
  const double load_ms = ms_since(load0);

  std::vector<double> ms;
  std::size_t hits = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<kolv::graph::Entity> entities(kNew);
    std::vector<kolv::graph::Relation> relations(kNewRelations);
    for (std::size_t i = 0; i < kNew; ++i) {
      entities[i].name = "new" + std::to_string(round) + "_" + std::to_string(i);
      entities[i].entity_type = "Concept";
      entities[i].embedding = vectors.next(kNewDim);
    }
    for (std::size_t i = 0; i < kNewRelations; ++i) {
      relations[i].triple = {entities[2 * i].name, "relates_to", entities[2 * i + 1].name};
    }
    const auto t0 = Clock::now();
    hits = one_add(graph, std::move(relations), std::move(entities), user(0), 50, searches);
    ms.push_back(ms_since(t0));
  }
  Json out = {{"median_ms", median(ms)}, {"load_ms", load_ms}, {"hits", hits}};
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}

int similar_bench(std::size_t count, Searches searches) {
  constexpr std::size_t kDim = 8;
  Vectors vectors(11);
  const std::vector<float> base(kDim, 1.0f);
  std::vector<kolv::graph::Entity> entities(count);
  std::vector<kolv::graph::Relation> relations(count > 0 ? count - 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    entities[i].name = "e" + std::to_string(i);
    entities[i].entity_type = "Concept";
    entities[i].embedding = vectors.next(kDim, 0.2f, base.data());
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    relations[i].triple = {entities[i].name, "next", entities[i + 1].name};
  }
  kolv::graph::FlatGraph graph;
  const auto t0 = Clock::now();
  const std::size_t hits =
      one_add(graph, std::move(relations), std::move(entities), user(0), 50, searches);
  Json out = {{"median_ms", ms_since(t0)}, {"hits", hits}};
  std::printf("%s\n", kolv::core::write_json(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bm25" && argc == 4) return bm25_bench(argv[2], std::stoi(argv[3]));
  if (mode == "embedding" && argc == 8) {
    return embedding_bench(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]),
                           std::stoul(argv[6]), std::stof(argv[7]));
  }
  if (mode == "add" && (argc == 6 || argc == 7)) {
    return add_bench(std::stoul(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]),
                     std::stoi(argv[5]), searches_of(argc, argv, 6));
  }
  if (mode == "similar" && (argc == 3 || argc == 4)) {
    return similar_bench(std::stoul(argv[2]), searches_of(argc, argv, 3));
  }
  std::fprintf(stderr,
               "usage: %s bm25 DATA.json ROUNDS\n"
               "       %s embedding DATA.bin ROWS DIM QUERIES LIMIT THRESHOLD\n"
               "       %s add STORED DIM USERS ROUNDS [single|batched]\n"
               "       %s similar ENTITIES [single|batched]\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
