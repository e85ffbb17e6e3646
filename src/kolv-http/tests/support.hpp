// Helpers of the HTTP client tests: a runtime to drive coroutines and scoped environment
// variables.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "kolv/http/client.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::http::test {

// Sets or unsets environment variables and restores their old values when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable that changes where a request goes, unset for the test's duration.
class CleanNetworkEnv : public ScopedEnv {
 public:
  CleanNetworkEnv() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
          "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE"})
      set(name, nullptr);
  }
};

inline std::shared_ptr<runtime::Runtime> start_runtime() {
  auto rt = runtime::Runtime::start(2);
  if (!rt) throw std::runtime_error(rt.error());
  return *rt;
}

using Outcome = std::expected<Response, HttpError>;

inline Outcome post(runtime::Runtime& rt, HttpClient& client, std::string url,
                    std::vector<Header> headers = {}, std::string body = "{}") {
  return runtime::block_on(rt, client.post(std::move(url), std::move(headers), std::move(body)));
}

}  // namespace kolv::http::test
