// CohereReranker: all candidates reranked in one request to the Cohere rerank API.
#pragma once

#include <memory>
#include <string>

#include "kolv/http/client.hpp"
#include "kolv/reranker/client.hpp"

namespace kolv::reranker {

// The fixed rerank endpoint the factory uses.
inline constexpr std::string_view kCohereRerankUrl = "https://api.cohere.com/v2/rerank";

class CohereReranker : public RerankerClient {
 public:
  // `endpoint` is the full rerank URL; the factory passes kCohereRerankUrl.
  CohereReranker(std::string api_key, std::string model, asio::any_io_executor executor,
                 std::string endpoint = std::string(kCohereRerankUrl));

  Task<std::vector<RerankResult>> rerank(std::string query,
                                         std::span<const RerankDocument> documents,
                                         std::size_t top_n) override;

  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string api_key_;
  std::string model_;
  std::unique_ptr<http::HttpClient> client_;
  std::string endpoint_;
};

}  // namespace kolv::reranker
