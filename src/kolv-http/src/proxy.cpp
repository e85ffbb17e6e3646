/*
 * Chooses a request's proxy and no-proxy list from environment variables, through a lookup that
 * proxy_from_environment backs with getenv; an empty variable counts as unset, and each upper-case
 * name is tried before its lower-case form.
 */
#include "proxy.hpp"

#include <cstdlib>

namespace kolv::http {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

ProxySettings choose_proxy(std::string_view scheme, const EnvLookup& env) {
  ProxySettings out;
  std::optional<std::string> proxy;
  if (scheme == "http") {
    // Under CGI, where REQUEST_METHOD is set, HTTP_PROXY can be filled from a request header, so
    // only http_proxy is read then.
    if (!env("REQUEST_METHOD")) proxy = non_empty(env, "HTTP_PROXY");
    if (!proxy) proxy = non_empty(env, "http_proxy");
  } else if (scheme == "https") {
    proxy = non_empty(env, "HTTPS_PROXY");
    if (!proxy) proxy = non_empty(env, "https_proxy");
  }
  // Reached for any other scheme too.
  if (!proxy) proxy = non_empty(env, "ALL_PROXY");
  if (!proxy) proxy = non_empty(env, "all_proxy");
  if (proxy) out.proxy = std::move(*proxy);

  auto no_proxy = non_empty(env, "NO_PROXY");
  if (!no_proxy) no_proxy = non_empty(env, "no_proxy");
  if (no_proxy) out.no_proxy = std::move(*no_proxy);
  return out;
}

ProxySettings proxy_from_environment(std::string_view scheme) {
  return choose_proxy(scheme, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace kolv::http
