// HttpClient: HTTPS POST of a JSON body over libcurl's multi-socket interface, driven by
// Asio sockets and timers (no thread per request).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "kolv/error/error.hpp"

namespace kolv::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  unsigned status = 0;
  std::string body;  // raw bytes as received
  bool success() const { return status >= 200 && status <= 299; }
};

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(unsigned status);

// The transport's own description of a failure.
struct HttpError {
  std::string message;
  const std::string& display() const { return message; }
};

inline KolvError to_kolv_error(const HttpError& e) { return KolvError::http(e.message); }

// Text of a body for error messages: invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

class HttpClient {
 public:
  // Made once per provider client when the engine is built; `executor` runs its transfers.
  explicit HttpClient(boost::asio::any_io_executor executor);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Header values holding CR or LF are refused before anything is sent. Cancelling the
  // awaiting coroutine aborts the transfer.
  boost::asio::awaitable<std::expected<Response, HttpError>> post(std::string url,
                                                                  std::vector<Header> headers,
                                                                  std::string body);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolv::http
