/*
 * Builds the configured reranker and holds the ordering step both rerankers share. create_reranker
 * picks a client by exact, case-sensitive provider string, checks the settings that client needs,
 * logs one Info event naming provider and model, and returns a shared pointer; any other provider
 * string is a configuration error. sort_and_truncate ends each successful rerank, putting results
 * best first and cutting them to top_n.
 */
#include "kolv/reranker/client.hpp"

#include <fmt/format.h>

#include "cohere.hpp"
#include "kolv/telemetry/trace.hpp"
#include "llm.hpp"

namespace kolv::reranker {

Result<std::shared_ptr<RerankerClient>> create_reranker(const config::RerankerConfig& config,
                                                        asio::any_io_executor executor) {
  using telemetry::Fields;
  if (config.provider == "cohere") {
    if (!config.api_key) return fail(KolvError::config("reranker api_key is required for Cohere"));
    // Cohere falls back to this model when none is set; its endpoint is fixed, so base_url is not
    // read.
    std::string model = config.model.value_or("rerank-v3.5");
    telemetry::event(0, telemetry::Level::Info, "kolv_reranker", "using Cohere reranker", [&] {
      return Fields{{"provider", std::string("cohere")}, {"model", model}};
    });
    return std::make_shared<CohereReranker>(*config.api_key, std::move(model), std::move(executor));
  }
  if (config.provider == "llm") {
    // base_url is checked before model, so a section missing both reports base_url.
    if (!config.base_url) {
      return fail(KolvError::config("reranker base_url is required for LLM reranker"));
    }
    std::string api_key = config.api_key.value_or("");
    if (!config.model) {
      return fail(KolvError::config("reranker model is required for LLM reranker"));
    }
    telemetry::event(0, telemetry::Level::Info, "kolv_reranker", "using LLM reranker", [&] {
      return Fields{{"provider", std::string("llm")}, {"model", *config.model}};
    });
    return std::make_shared<LlmReranker>(*config.base_url, std::move(api_key), *config.model,
                                         std::move(executor));
  }
  return fail(KolvError::config(fmt::format("unknown reranker provider: {}", config.provider)));
}

void sort_and_truncate(std::vector<RerankResult>& results, std::size_t top_n) {
  // A total order (NaN last) keeps the sort well-defined; equal scores keep their order.
  std::stable_sort(results.begin(), results.end(),
                   [](const RerankResult& a, const RerankResult& b) {
                     const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
                     // NaN sorts after every number: scores 0.9, NaN, 0.1 come out as 0.9, 0.1,
                     // NaN. Two NaNs compare equal and keep their order.
                     if (a_nan || b_nan) return !a_nan && b_nan;
                     return a.score > b.score;
                   });
  // top_n 0 empties the vector; a top_n above the size keeps everything.
  if (results.size() > top_n) results.resize(top_n);
}

}  // namespace kolv::reranker
