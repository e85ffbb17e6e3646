// Times bm25::rerank and FlatGraph::search_by_embedding on data written by run_graph_bench.py.
//
//   kolv_graph_bench bm25 DATA.json ROUNDS
//       DATA: {"relations": [[source, relationship, destination], ...], "queries": [...],
//              "limit": N}
//   kolv_graph_bench embedding DATA.bin ROWS DIM QUERIES LIMIT THRESHOLD
//       DATA: ROWS*DIM float32 entity vectors, then QUERIES*DIM float32 queries; entity i is
//       "e<i>" with the one relation (e<i>, has, t<i>), all under user "u".
//
// Prints one JSON object: the median milliseconds per call and what each query returned.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolv/core/json.hpp"
#include "kolv/graph/bm25.hpp"
#include "kolv/graph/flat.hpp"

namespace {

using kolv::Json;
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
  graph.add_relations_now(std::move(relations), std::move(entities), scope);
  const double load_ms = ms_since(load0);

  std::vector<double> ms;
  Json found = Json::array();
  for (int round = 0; round < 2; ++round) {  // the first round warms caches and threads
    ms.clear();
    found = Json::array();
    for (std::size_t q = 0; q < queries; ++q) {
      const std::vector<float> v(query.begin() + q * dim, query.begin() + (q + 1) * dim);
      const auto t0 = Clock::now();
      auto hits = graph.search_by_embedding_now(v, scope, limit, threshold);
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bm25" && argc == 4) return bm25_bench(argv[2], std::stoi(argv[3]));
  if (mode == "embedding" && argc == 8) {
    return embedding_bench(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]),
                           std::stoul(argv[6]), std::stof(argv[7]));
  }
  std::fprintf(stderr,
               "usage: %s bm25 DATA.json ROUNDS\n"
               "       %s embedding DATA.bin ROWS DIM QUERIES LIMIT THRESHOLD\n",
               argv[0], argv[0]);
  return 2;
}
