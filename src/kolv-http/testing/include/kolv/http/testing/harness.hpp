// Test harness of the provider clients: a runtime to drive their coroutines, environment
// variables that must not steer requests, and a loopback port with no listener.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kolv/runtime/runtime.hpp"

namespace kolv::http::testing {

inline std::shared_ptr<runtime::Runtime> start_runtime(std::size_t threads = 2) {
  auto rt = runtime::Runtime::start(threads);
  if (!rt) throw std::runtime_error(rt.error());
  return *rt;
}

// Sets or unsets environment variables and restores their old values when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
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

// Every variable that changes where a request goes, unset while it lives.
class CleanNetworkEnv : public ScopedEnv {
 public:
  CleanNetworkEnv() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
          "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE"})
      set(name, nullptr);
  }
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kolv::http::testing
