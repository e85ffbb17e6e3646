// The records of a chat completion: messages, the requested reply format and the reply.
#pragma once

#include <string>
#include <string_view>

namespace kolv::llm {

struct LlmMessage {
  std::string role;
  std::string content;

  static LlmMessage system(std::string content) { return {"system", std::move(content)}; }
  static LlmMessage user(std::string content) { return {"user", std::move(content)}; }
};

struct ResponseFormat {
  std::string type;
  static ResponseFormat json() { return {"json_object"}; }
};

struct LlmResponse {
  std::string content;  // first choice; empty when there is none or it is null
};

}  // namespace kolv::llm
