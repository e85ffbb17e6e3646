// The embedding interface EmbeddingClient and its factory create_embedding.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::embedding {

class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  // One request per call, also for no texts; the vectors in the reply's order, uncounted.
  virtual Task<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) = 0;
};

Result<std::shared_ptr<EmbeddingClient>> create_embedding(const config::EmbeddingConfig& config,
                                                          asio::any_io_executor executor);

}  // namespace kolv::embedding
