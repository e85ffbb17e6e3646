// The local Upstash-compatible peer of the tests and a client for its control endpoints.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kolv/http/client.hpp"
#include "kolv/testing/peer.hpp"
#include "upstash.hpp"
#include "vector_test_support.hpp"

namespace kolv::vector::testing {

inline constexpr const char* kPeerToken = "test-token";

class UpstashPeer {
 public:
  UpstashPeer()
      : process_("upstash_peer.py", {"--token", kPeerToken}),
        control_(std::make_unique<http::HttpClient>(test_runtime().executor())) {}

  std::string url(const std::string& path = "") const { return process_.url(path); }

  // A fresh index on its own namespace, so tests never see each other's data.
  std::shared_ptr<UpstashVectorIndex> index(std::string ns = "") {
    if (ns.empty()) ns = "ns" + std::to_string(next_namespace_++);
    return std::make_shared<UpstashVectorIndex>(url(), kPeerToken, std::move(ns),
                                                test_runtime().executor());
  }

  Json control(const std::string& name, const Json& body = Json::object()) {
    auto reply = run(control_->post(url("/_control/" + name), {}, core::write_json(body)));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return Json();
    return json(reply->body);
  }

  // Recorded requests since the last clear, each {"method", "path", "headers", "body"}.
  Json requests() { return control("requests"); }
  void clear() { control("clear"); }
  // Queues replies {"status", "body" or "json"} for the next requests of `op`.
  void script(const std::string& op, Json replies) {
    control("script", Json{{"op", op}, {"replies", std::move(replies)}});
  }

 private:
  kolv::testing::PeerProcess process_;
  std::unique_ptr<http::HttpClient> control_;
  std::atomic<int> next_namespace_{1};
};

}  // namespace kolv::vector::testing
