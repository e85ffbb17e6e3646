// Shared request conventions of the JSON service clients: endpoint URLs and bearer headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kolv/core/utf8.hpp"
#include "kolv/http/client.hpp"
#include "kolv/http/status.hpp"

namespace kolv::http {

// `base_url` with every trailing "/" removed, followed by `path`.
inline std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

// "Authorization: Bearer {key}" (also for an empty key) and the JSON content type.
inline std::vector<Header> bearer_json_headers(std::string_view api_key) {
  std::string auth = "Bearer ";
  auth += api_key;
  return {{"Authorization", std::move(auth)}, {"Content-Type", "application/json"}};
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
