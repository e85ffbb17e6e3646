// Shared request conventions of the JSON service clients: provider words, endpoint URLs,
// bearer headers and the status failure text.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/core/utf8.hpp"
#include "kolv/http/client.hpp"
#include "kolv/http/status.hpp"

namespace kolv::http {

// The provider words that the chat and embedding clients of the OpenAI-compatible API serve.
inline constexpr std::array<std::string_view, 5> kOpenAICompatibleProviders = {
    "openai", "ollama", "vllm", "lmstudio", "deepseek"};

// Exact byte match against kOpenAICompatibleProviders: no case folding, no trimming.
inline bool is_openai_compatible(std::string_view provider) {
  return std::ranges::find(kOpenAICompatibleProviders, provider) !=
         kOpenAICompatibleProviders.end();
}

// `url` with every trailing "/" removed.
inline std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// `base_url` with every trailing "/" removed, followed by `path`.
inline std::string endpoint_url(std::string_view base_url, std::string_view path) {
  std::string url(without_trailing_slashes(base_url));
  url += path;
  return url;
}

// "Authorization: Bearer {key}" (also for an empty key).
inline Header bearer_header(std::string_view api_key) {
  std::string auth = "Bearer ";
  auth += api_key;
  return {"Authorization", std::move(auth)};
}

// The bearer header and the JSON content type.
inline std::vector<Header> bearer_json_headers(std::string_view api_key) {
  return {bearer_header(api_key), {"Content-Type", "application/json"}};
}

// "HTTP {status} {reason}: {body}" for a reply outside 2xx; a body that broke off reads as "".
inline std::string status_failure_text(const Response& response) {
  std::string text = "HTTP ";
  text += status_text(response.status);
  text += ": ";
  if (!response.body_error) text += core::lossy_utf8(response.body);
  return text;
}

}  // namespace kolv::http
