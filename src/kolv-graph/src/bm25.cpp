#include "bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>

#include "text.hpp"
#include "text_table.hpp"

namespace kolv::graph::bm25 {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What one field text contributes to a document: its token count, and how often it holds
// each distinct query token.
struct FieldCounts {
  std::size_t length = 0;
  std::vector<std::uint32_t> tf;
};

// The distinct query tokens, and for each query position (repeats kept) its distinct token.
struct QueryTerms {
  std::vector<std::string_view> terms;
  std::vector<std::size_t> term_of_position;
};

QueryTerms query_terms(const TokenizedText& query) {
  QueryTerms out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const auto token = query.token(i);
    auto at = std::find(out.terms.begin(), out.terms.end(), token);
    if (at == out.terms.end()) at = out.terms.insert(out.terms.end(), token);
    out.term_of_position.push_back(static_cast<std::size_t>(at - out.terms.begin()));
  }
  return out;
}

// Term frequencies of each document (a row of `terms.size()` per document), document lengths
// and document frequencies.
struct DocumentCounts {
  std::vector<std::uint32_t> tf;
  std::vector<std::size_t> length;
  std::vector<std::size_t> df;
  std::size_t total_length = 0;
};

// A document is "source relationship destination". The single spaces split tokens and stop
// the context of Unicode lower-casing (a final sigma looks no further than a space), so a
// document's tokens are its three fields' tokens in turn, and each distinct field text is
// tokenised once: relations found around one entity repeat their names and relationships.
DocumentCounts count_documents(std::span<const GraphSearchResult> results,
                               std::span<const std::string_view> terms) {
  TextTable<FieldCounts> fields;
  auto counts_of = [&](const std::string& field) -> const FieldCounts& {
    auto [counts, made] = fields.find_or_add(field);
    if (made) {
      const TokenizedText t = tokenize(field);
      counts->length = t.size();
      counts->tf.assign(terms.size(), 0);
      for (std::size_t i = 0; i < t.size(); ++i) {
        const auto token = t.token(i);
        for (std::size_t k = 0; k < terms.size(); ++k) {
          if (terms[k] == token) ++counts->tf[k];
        }
      }
    }
    return *counts;
  };

  const std::size_t n = results.size();
  DocumentCounts out{std::vector<std::uint32_t>(n * terms.size(), 0),
                     std::vector<std::size_t>(n, 0), std::vector<std::size_t>(terms.size(), 0)};
  for (std::size_t d = 0; d < n; ++d) {
    std::uint32_t* row = out.tf.data() + d * terms.size();
    const GraphRelation& t = results[d].triple;
    for (const std::string* field : {&t.source, &t.relationship, &t.destination}) {
      const FieldCounts& c = counts_of(*field);
      out.length[d] += c.length;
      for (std::size_t k = 0; k < terms.size(); ++k) row[k] += c.tf[k];
    }
    for (std::size_t k = 0; k < terms.size(); ++k) out.df[k] += row[k] != 0;
    out.total_length += out.length[d];
  }
  return out;
}

std::vector<double> scores_of(const DocumentCounts& counts, const QueryTerms& query) {
  const std::size_t n = counts.length.size();
  const std::size_t width = query.terms.size();
  const double docs = static_cast<double>(n);
  const double average_length = static_cast<double>(counts.total_length) / docs;
  std::vector<double> idf(width);
  for (std::size_t k = 0; k < width; ++k) {
    const double f = static_cast<double>(counts.df[k]);
    idf[k] = std::log((docs - f + 0.5) / (f + 0.5) + 1.0);
  }

  std::vector<double> scores(n, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint32_t* row = counts.tf.data() + d * width;
    const double ratio = static_cast<double>(counts.length[d]) / average_length;
    for (const std::size_t k : query.term_of_position) {
      // A token the document lacks adds nothing; skipping it also keeps the length ratio's
      // 0 / 0 out when every document is empty.
      if (row[k] == 0) continue;
      const double f = static_cast<double>(row[k]);
      scores[d] += idf[k] * f * (kK1 + 1.0) / (f + kK1 * (1.0 - kB + kB * ratio));
    }
  }
  return scores;
}

// The first `keep` of a stable sort by score, highest first: ties go to the earlier hit.
std::vector<GraphSearchResult> best_first(std::span<const GraphSearchResult> results,
                                          const std::vector<double>& scores, std::size_t keep) {
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (scores[a] != scores[b]) return scores[a] > scores[b];
                      return a < b;
                    });
  std::vector<GraphSearchResult> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    GraphSearchResult r = results[order[i]];
    r.score = static_cast<float>(scores[order[i]]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<GraphSearchResult> rerank(std::span<const GraphSearchResult> results,
                                      std::string_view query, std::size_t limit) {
  if (results.empty()) return {};
  const TokenizedText query_text = tokenize(query);
  const std::size_t keep = std::min(limit, results.size());
  if (query_text.empty()) return {results.begin(), results.begin() + keep};
  const QueryTerms terms = query_terms(query_text);
  const DocumentCounts counts = count_documents(results, terms.terms);
  return best_first(results, scores_of(counts, terms), keep);
}

}  // namespace kolv::graph::bm25
