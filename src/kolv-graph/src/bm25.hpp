// BM25 ranking of graph search hits against the query text (k1 = 1.2, b = 0.75).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "kolv/graph/types.hpp"

namespace kolv::graph::bm25 {

// Each hit is the document "source relationship destination". Returns at most `limit`
// copies, best first (a stable sort: ties keep the given order), each scored by BM25; a
// query without tokens returns the first `limit` hits as given, scores untouched.
std::vector<GraphSearchResult> rerank(std::span<const GraphSearchResult> results,
                                      std::string_view query, std::size_t limit);

}  // namespace kolv::graph::bm25
