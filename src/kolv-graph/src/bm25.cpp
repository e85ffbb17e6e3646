#include "kolv/graph/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <utility>

#include "kolv/graph/text.hpp"

namespace kolv::graph::bm25 {

namespace {

// k1 = 1.2 and b = 0.75, written as the formula's own constants: k1 + 1 = 2.2, 1 - b = 0.25.
constexpr double kK1 = 1.2;
constexpr double kK1PlusOne = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

// What one field text contributes to a document: its token count, and how often it holds
// each distinct query token.
struct FieldCounts {
  std::size_t length = 0;
  std::vector<std::uint32_t> tf;
};

// Field texts met so far and their counts: open addressing over a power-of-two table with an
// inline word-at-a-time hash, since looking up three short texts per document is most of the work.
class FieldCache {
 public:
  // The slot of `text`, and whether it was just made (its counts are then still to fill).
  std::pair<FieldCounts*, bool> find_or_add(std::string_view text) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = hash(text) & (keys_.size() - 1);
    while (keys_[i].data() != nullptr) {
      if (keys_[i] == text) return {&counts_[slot_[i]], false};
      i = (i + 1) & (keys_.size() - 1);
    }
    keys_[i] = text.data() != nullptr ? text : std::string_view("", 0);
    slot_[i] = counts_.size();
    counts_.emplace_back();
    ++used_;
    return {&counts_[slot_[i]], true};
  }

 private:
  // Eight bytes per step: field texts are short, so a few multiplications cover one.
  static std::size_t hash(std::string_view text) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = text.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      h = (h ^ chunk) * kMul;
      h ^= h >> 32;
    }
    if (i < text.size()) {
      // The last eight bytes when there are that many (a fixed-size load), else byte by byte.
      std::uint64_t chunk = 0;
      if (text.size() >= 8) {
        std::memcpy(&chunk, text.data() + text.size() - 8, 8);
      } else {
        for (std::size_t k = 0; k < text.size(); ++k) {
          chunk |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
        }
      }
      h = (h ^ chunk) * kMul;
      h ^= h >> 32;
    }
    // The table masks the low bits, which a product takes from the low input bits alone.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

  void grow() {
    std::vector<std::string_view> keys(std::max<std::size_t>(64, keys_.size() * 2));
    std::vector<std::size_t> slot(keys.size());
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j].data() == nullptr) continue;
      std::size_t i = hash(keys_[j]) & (keys.size() - 1);
      while (keys[i].data() != nullptr) i = (i + 1) & (keys.size() - 1);
      keys[i] = keys_[j];
      slot[i] = slot_[j];
    }
    keys_ = std::move(keys);
    slot_ = std::move(slot);
  }

  std::vector<std::string_view> keys_;  // a null data pointer marks a free slot
  std::vector<std::size_t> slot_;
  std::deque<FieldCounts> counts_;  // stable addresses while the table grows
  std::size_t used_ = 0;
};

}  // namespace

std::vector<GraphSearchResult> rerank(std::span<const GraphSearchResult> results,
                                      std::string_view query, std::size_t limit) {
  if (results.empty()) return {};
  const TokenizedText query_text = tokenize(query);
  const std::size_t keep = std::min(limit, results.size());
  if (query_text.empty()) return {results.begin(), results.begin() + keep};

  // Distinct query tokens, and for each query position (repeats kept) its distinct token.
  std::vector<std::string_view> terms;
  std::vector<std::size_t> term_of_position;
  for (std::size_t i = 0; i < query_text.size(); ++i) {
    const auto token = query_text.token(i);
    auto at = std::find(terms.begin(), terms.end(), token);
    if (at == terms.end()) at = terms.insert(terms.end(), token);
    term_of_position.push_back(static_cast<std::size_t>(at - terms.begin()));
  }

  // A document is "source relationship destination". The single spaces split tokens and stop
  // the context of Unicode lower-casing (a final sigma looks no further than a space), so a
  // document's tokens are its three fields' tokens in turn, and each distinct field text is
  // tokenised once: relations found around one entity repeat their names and relationships.
  FieldCache fields;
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
  std::vector<std::uint32_t> tf(n * terms.size(), 0);
  std::vector<std::size_t> length(n, 0);
  std::vector<std::size_t> df(terms.size(), 0);
  std::size_t total_length = 0;
  for (std::size_t d = 0; d < n; ++d) {
    std::uint32_t* row = tf.data() + d * terms.size();
    const GraphRelation& t = results[d].triple;
    for (const std::string* field : {&t.source, &t.relationship, &t.destination}) {
      const FieldCounts& c = counts_of(*field);
      length[d] += c.length;
      for (std::size_t k = 0; k < terms.size(); ++k) row[k] += c.tf[k];
    }
    for (std::size_t k = 0; k < terms.size(); ++k) df[k] += row[k] != 0;
    total_length += length[d];
  }

  const double docs = static_cast<double>(n);
  const double average_length = static_cast<double>(total_length) / docs;
  std::vector<double> idf(terms.size());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const double f = static_cast<double>(df[k]);
    idf[k] = std::log((docs - f + 0.5) / (f + 0.5) + 1.0);
  }

  std::vector<double> scores(n, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint32_t* row = tf.data() + d * terms.size();
    const double ratio = static_cast<double>(length[d]) / average_length;
    for (const std::size_t k : term_of_position) {
      // A token the document lacks adds nothing; skipping it also keeps the length ratio's
      // 0 / 0 out when every document is empty.
      if (row[k] == 0) continue;
      const double f = static_cast<double>(row[k]);
      scores[d] += idf[k] * f * kK1PlusOne / (f + kK1 * (kOneMinusB + kB * ratio));
    }
  }

  // The first `keep` of a stable sort by score, highest first: ties go to the earlier hit.
  std::vector<std::size_t> order(n);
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

}  // namespace kolv::graph::bm25
