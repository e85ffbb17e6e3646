// The reranking interface RerankerClient, its document and result records, and create_reranker.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::reranker {

struct RerankDocument {
  std::string text;
  Json metadata;
  Uuid id;
  float score = 0.0f;
};

struct RerankResult {
  std::string text;
  Json metadata;
  Uuid id;
  float score = 0.0f;
  float original_score = 0.0f;
};

class RerankerClient {
 public:
  virtual ~RerankerClient() = default;
  // At most top_n results, best first; no documents means no request.
  virtual Task<std::vector<RerankResult>> rerank(std::string query,
                                                 std::span<const RerankDocument> documents,
                                                 std::size_t top_n) = 0;
};

Result<std::shared_ptr<RerankerClient>> create_reranker(const config::RerankerConfig& config,
                                                        asio::any_io_executor executor);

}  // namespace kolv::reranker
