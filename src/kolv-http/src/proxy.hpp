// Choice of the proxy for a request from the standard proxy environment variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::http {

struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, as NO_PROXY spells them

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// For "http" URLs: HTTP_PROXY, then http_proxy; for "https": HTTPS_PROXY, then https_proxy;
// then ALL_PROXY, then all_proxy. Empty values count as unset. Upper-case HTTP_PROXY is
// skipped when REQUEST_METHOD is set: in a CGI program a client's "Proxy:" header arrives
// as HTTP_PROXY. NO_PROXY, then no_proxy, lists the hosts that bypass the proxy.
ProxySettings choose_proxy(std::string_view scheme, const EnvLookup& env);

// choose_proxy over the process environment.
ProxySettings proxy_from_environment(std::string_view scheme);

}  // namespace kolv::http
