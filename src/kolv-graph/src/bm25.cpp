#include "kolv/graph/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "kolv/graph/text.hpp"

namespace kolv::graph::bm25 {

namespace {

// k1 = 1.2 and b = 0.75, written as the formula's own constants: k1 + 1 = 2.2, 1 - b = 0.25.
constexpr double kK1 = 1.2;
constexpr double kK1PlusOne = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

std::size_t count_of(std::span<const std::string_view> tokens, std::string_view token) {
  return static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), token));
}

}  // namespace

std::vector<GraphSearchResult> rerank(std::span<const GraphSearchResult> results,
                                      std::string_view query, std::size_t limit) {
  if (results.empty()) return {};
  const TokenizedText query_text = tokenize(query);
  const std::size_t keep = std::min(limit, results.size());
  if (query_text.empty()) return {results.begin(), results.begin() + keep};
  const auto query_tokens = query_text.views();

  std::vector<TokenizedText> texts;
  texts.reserve(results.size());
  std::size_t total_length = 0;
  for (const auto& r : results) {
    std::string text;
    text.reserve(r.source.size() + r.relationship.size() + r.destination.size() + 2);
    text.append(r.source).append(" ").append(r.relationship).append(" ").append(r.destination);
    texts.push_back(tokenize(text));
    total_length += texts.back().size();
  }
  // The texts stay put from here on, so views into them hold.
  std::vector<std::vector<std::string_view>> documents;
  documents.reserve(texts.size());
  for (const auto& t : texts) documents.push_back(t.views());
  const double n = static_cast<double>(results.size());
  const double average_length = static_cast<double>(total_length) / n;

  // The inverse document frequency of each distinct query token.
  std::unordered_map<std::string_view, double> idf;
  for (const auto token : query_tokens) {
    if (idf.contains(token)) continue;
    std::size_t df = 0;
    for (const auto& d : documents) {
      if (std::find(d.begin(), d.end(), token) != d.end()) ++df;
    }
    const double dfd = static_cast<double>(df);
    idf.emplace(token, std::log((n - dfd + 0.5) / (dfd + 0.5) + 1.0));
  }

  std::vector<double> scores(results.size(), 0.0);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto& tokens = documents[i];
    const double length = static_cast<double>(tokens.size());
    for (const auto token : query_tokens) {
      const std::size_t tf = count_of(tokens, token);
      // A token the document lacks adds nothing; skipping it also keeps the length ratio's
      // 0 / 0 out when every document is empty.
      if (tf == 0) continue;
      const double tfd = static_cast<double>(tf);
      scores[i] +=
          idf[token] * tfd * kK1PlusOne / (tfd + kK1 * (kOneMinusB + kB * length / average_length));
    }
  }

  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<GraphSearchResult> out;
  out.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) {
    GraphSearchResult r = results[order[k]];
    r.score = static_cast<float>(scores[order[k]]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kolv::graph::bm25
