// OpenAICompatibleLlm: chat completions from an OpenAI-compatible HTTP endpoint.
#pragma once

#include <memory>

#include "kolv/config/config.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/http/client.hpp"
#include "kolv/llm/client.hpp"

namespace kolv::llm {

class OpenAICompatibleLlm : public LlmClient {
 public:
  // No provider check; cannot fail.
  OpenAICompatibleLlm(config::LlmConfig config, asio::any_io_executor executor);

  Task<LlmResponse> chat_completion(std::span<const LlmMessage> messages,
                                    const ResponseFormat* format) override;

  const config::LlmConfig& config() const { return config_; }

 private:
  config::LlmConfig config_;
  std::unique_ptr<http::HttpClient> client_;
};

// The compact request body, keys in record order; "response_format" only when given.
std::string chat_request_body(const config::LlmConfig& config, std::span<const LlmMessage> messages,
                              const ResponseFormat* format);

// The first choice's content of a 2xx reply body, or the reader's error.
core::ReadResult<std::string> read_chat_reply(std::string_view body);

}  // namespace kolv::llm
