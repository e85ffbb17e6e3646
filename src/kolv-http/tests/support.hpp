// Helpers of the HTTP client tests: a blocking post through the client under test.
#pragma once

#include <string>
#include <vector>

#include "kolv/http/client.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::http::test {

using testing::CleanNetworkEnv;
using testing::closed_port;
using testing::ScopedEnv;
using testing::start_runtime;

using Outcome = std::expected<Response, HttpError>;

inline Outcome post(runtime::Runtime& rt, HttpClient& client, std::string url,
                    std::vector<Header> headers = {}, std::string body = "{}") {
  return runtime::block_on(rt, client.post(std::move(url), std::move(headers), std::move(body)));
}

}  // namespace kolv::http::test
