// LlmReranker: each candidate scored on its own by an OpenAI-compatible chat model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kolv/llm/openai.hpp"
#include "kolv/reranker/client.hpp"

namespace kolv::reranker {

// The scoring prompt with {query} and then {document} substituted as plain text.
std::string scoring_prompt(std::string_view query, std::string_view document);

// The score read from a reply, clamped to [0, 1] (infinities included); 0.5 when no number is
// found. NaN counts as no score: a reply must not sort unpredictably by reading "nan".
float score_from_reply(std::string_view reply);

class LlmReranker : public RerankerClient {
 public:
  LlmReranker(std::string base_url, std::string api_key, std::string model,
              asio::any_io_executor executor);

  Task<std::vector<RerankResult>> rerank(std::string query,
                                         std::span<const RerankDocument> documents,
                                         std::size_t top_n) override;

  const llm::OpenAICompatibleLlm& llm() const { return llm_; }

 private:
  llm::OpenAICompatibleLlm llm_;
};

// Stable sort by score, highest first (NaN compares equal to everything but is kept last by
// the caller's total order), then truncation to top_n.
void sort_and_truncate(std::vector<RerankResult>& results, std::size_t top_n);

}  // namespace kolv::reranker
