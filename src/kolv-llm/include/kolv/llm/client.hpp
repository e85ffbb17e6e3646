// The chat-completion interface LlmClient and its factory create_llm.
#pragma once

#include <memory>
#include <span>

#include "kolv/config/config.hpp"
#include "kolv/llm/types.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // One request per call; the text of the first choice.
  virtual Task<LlmResponse> chat_completion(std::span<const LlmMessage> messages,
                                            const ResponseFormat* format) = 0;
};

// Builds the client named by `config.provider`; `executor` drives its HTTP transfers.
Result<std::shared_ptr<LlmClient>> create_llm(const config::LlmConfig& config,
                                              asio::any_io_executor executor);

}  // namespace kolv::llm
