// Shared pieces of the reranker tests: documents with known ids and a reading of results.
#pragma once

#include <string>
#include <vector>

#include "kolv/core/uuid.hpp"
#include "kolv/reranker/client.hpp"

namespace kolv::reranker::test {

inline Uuid id_of(int n) {
  Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  id.bytes[6] = 0x70;  // version 7
  return id;
}

// Documents "doc 0", "doc 1", ... with vector scores 0.1, 0.2, ... and a payload naming them.
inline std::vector<RerankDocument> documents(const std::vector<std::string>& texts) {
  std::vector<RerankDocument> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back(RerankDocument{texts[i], Json{{"text", texts[i]}, {"n", i}},
                                 id_of(static_cast<int>(i)), 0.1f * static_cast<float>(i + 1)});
  }
  return out;
}

// (text, score) pairs of the results, in result order.
inline std::vector<std::pair<std::string, float>> scored(const std::vector<RerankResult>& results) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& r : results) out.emplace_back(r.text, r.score);
  return out;
}

}  // namespace kolv::reranker::test
