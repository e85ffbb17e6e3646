// HttpClient: HTTPS POST of a JSON body over libcurl's multi-socket interface, driven by
// Asio sockets and timers on one strand (no thread per request).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolv/error/error.hpp"
#include "kolv/http/status.hpp"

namespace kolv::http {

struct Header {
  std::string name;
  std::string value;
};

// The transport's own description of a failure.
struct HttpError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

inline KolvError to_kolv_error(const HttpError& e) {
  return KolvError::http(e.message);
}

struct Response {
  unsigned status = 0;
  std::string body;  // raw bytes as received
  // Set when the status and headers arrived but the body broke off; `body` holds the part
  // that arrived.
  std::optional<HttpError> body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

// The description of a body that arrived whole but could not be decoded.
HttpError decode_error(std::string_view cause);

class HttpClient {
 public:
  // Made once per provider client when the engine is built; `executor` runs its transfers.
  // The client must be destroyed before the execution context behind `executor`.
  explicit HttpClient(boost::asio::any_io_executor executor);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One POST over HTTP/1.1; no redirect is followed, nothing is retried, no timeout applies.
  // Header names or values holding CR or LF are refused before anything is sent. The proxy
  // variables and SSL_CERT_FILE are read from the environment at each call. The result is
  // delivered on the awaiting coroutine's executor; cancelling that coroutine aborts the
  // transfer.
  boost::asio::awaitable<std::expected<Response, HttpError>> post(std::string url,
                                                                  std::vector<Header> headers,
                                                                  std::string body);

  struct Impl;  // the curl multi handle and its Asio driver, private to client.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolv::http
