// OpenAICompatibleEmbedding: all texts of one call embedded in one request to an
// OpenAI-compatible embeddings endpoint.
#pragma once

#include <memory>

#include "kolv/config/config.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/embedding/client.hpp"
#include "kolv/http/client.hpp"

namespace kolv::embedding {

class OpenAICompatibleEmbedding : public EmbeddingClient {
 public:
  OpenAICompatibleEmbedding(config::EmbeddingConfig config, asio::any_io_executor executor);

  Task<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override;

  const config::EmbeddingConfig& config() const { return config_; }

 private:
  config::EmbeddingConfig config_;
  std::unique_ptr<http::HttpClient> client_;
};

// {"model": ..., "input": [...]}, compact; the configured dims are never sent.
std::string embedding_request_body(std::string_view model, std::span<const std::string> texts);

// The vectors of a 2xx reply body in reply order, or the reader's error.
core::ReadResult<std::vector<std::vector<float>>> read_embedding_reply(std::string_view body);

// The provider word of the local embedding provider that this build leaves out.
inline constexpr std::string_view kLocalEmbeddingProvider = "local";

}  // namespace kolv::embedding
