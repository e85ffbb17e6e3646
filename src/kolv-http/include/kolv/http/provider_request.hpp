// post_provider_json: one JSON request to a model provider, from the POST to the decoded
// reply, with its failure sorted by stage so each client names it in its own error kind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kolv/core/json_reader.hpp"
#include "kolv/error/error.hpp"
#include "kolv/http/client.hpp"
#include "kolv/http/request_conventions.hpp"

namespace kolv::http {

// Why a provider request failed, with the text that says so.
struct ProviderFailure {
  enum class Stage {
    Transport,  // no reply arrived: the transport's message
    Status,     // a reply outside 2xx: "HTTP {status} {reason}: {body}"
    Body,       // a 2xx reply whose body broke off or could not be decoded
  };
  Stage stage = Stage::Transport;
  std::string message;
  unsigned status = 0;    // Status: the reply's status code
  std::string body_text;  // Status: the body as text, empty when it broke off

  static ProviderFailure transport(std::string message) {
    return {Stage::Transport, std::move(message), 0, {}};
  }
  static ProviderFailure body(std::string message) {
    return {Stage::Body, std::move(message), 0, {}};
  }
  static ProviderFailure status_of(const Response& response) {
    return {Stage::Status, status_failure_text(response), response.status,
            response.body_error ? std::string() : core::lossy_utf8(response.body)};
  }

  // The clients' usual naming: a status failure in the client's own kind, the rest as HTTP
  // errors carrying the message.
  KolvError to_error(KolvError (*status_kind)(std::string)) const {
    return stage == Stage::Status ? status_kind(message) : KolvError::http(message);
  }
};

template <class T>
using ProviderResult = std::expected<T, ProviderFailure>;

// POSTs `body` to `url` and decodes a 2xx reply with `read` (std::string_view ->
// core::ReadResult<T>); a body that does not decode fails with "error decoding response
// body: {reader's error}".
template <class Read, class T = typename std::invoke_result_t<Read&, std::string_view>::value_type>
boost::asio::awaitable<ProviderResult<T>> post_provider_json(HttpClient& client, std::string url,
                                                             std::vector<Header> headers,
                                                             std::string body, Read read) {
  auto sent = co_await client.post(std::move(url), std::move(headers), std::move(body));
  if (!sent) co_return std::unexpected(ProviderFailure::transport(sent.error().message));
  const Response& response = *sent;
  if (!response.success()) co_return std::unexpected(ProviderFailure::status_of(response));
  if (response.body_error) {
    co_return std::unexpected(ProviderFailure::body(response.body_error->message));
  }
  auto value = read(std::string_view(response.body));
  if (!value) {
    co_return std::unexpected(ProviderFailure::body(decode_error(value.error().display()).message));
  }
  co_return std::move(*value);
}

}  // namespace kolv::http
