// OpenAiPeer: the scripted OpenAI-compatible peer process (tests/python/peers/openai_peer.py)
// and its control endpoints, reached with a plain blocking loopback HTTP call.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv/testing/peer.hpp"

namespace kolv::http::testing {

struct LoopbackReply {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:`port` over a fresh connection, read until the peer closes it.
inline LoopbackReply loopback_request(int port, std::string_view method, std::string_view target,
                                      std::string_view body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to peer failed");
  }
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send to peer failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos)
    throw std::runtime_error("bad reply from peer");
  return LoopbackReply{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

class OpenAiPeer {
 public:
  explicit OpenAiPeer(std::vector<std::string> args = {})
      : process_("openai_peer.py", std::move(args)) {}

  int port() const { return process_.port(); }
  // http://127.0.0.1:<port><path>
  std::string url(const std::string& path = "") const { return process_.url(path); }

  // Queues scripted replies (an array of reply objects) for `path`, or "*" for every path.
  void script(std::string_view path, const nlohmann::json& replies) {
    control("POST", "/_control/script", nlohmann::json{{"path", path}, {"replies", replies}});
  }
  void script_one(std::string_view path, const nlohmann::json& reply) {
    script(path, nlohmann::json::array({reply}));
  }
  // Recorded requests, in arrival order.
  nlohmann::json requests() { return control("GET", "/_control/requests"); }
  // Blocks until `count` requests have been recorded; throws when they do not come.
  nlohmann::json wait_for_requests(std::size_t count) {
    auto reply = loopback_request(port(), "GET", "/_control/wait?count=" + std::to_string(count));
    if (reply.status != 200) throw std::runtime_error("peer did not receive the requests");
    return nlohmann::json::parse(reply.body);
  }
  void release() { control("POST", "/_control/release"); }
  void reset() { control("POST", "/_control/reset"); }
  void configure(const nlohmann::json& defaults) { control("POST", "/_control/config", defaults); }
  // The peer's default embedding of each text.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) {
    auto reply = control("POST", "/_control/embed", nlohmann::json{{"texts", texts}});
    return reply.at("vectors").get<std::vector<std::vector<float>>>();
  }

  // A header of a recorded request, matched without regard to case; empty when absent.
  static std::string header(const nlohmann::json& request, std::string_view name) {
    for (const auto& pair : request.at("headers")) {
      const std::string key = pair.at(0).get<std::string>();
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return pair.at(1).get<std::string>();
    }
    return {};
  }

 private:
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    auto reply = loopback_request(port(), method, path, body.dump());
    if (reply.status != 200) throw std::runtime_error("peer control call failed: " + reply.body);
    return nlohmann::json::parse(reply.body);
  }

  kolv::testing::PeerProcess process_;
};

// A suite fixture sharing one peer across its tests, reset before each test. `Derived` may
// give a public `static std::vector<std::string> peer_args()` for the peer's command line.
template <class Derived>
class SharedPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new OpenAiPeer(peer_command()); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  static inline OpenAiPeer* peer_ = nullptr;

 private:
  static std::vector<std::string> peer_command() {
    if constexpr (requires { Derived::peer_args(); }) {
      return Derived::peer_args();
    } else {
      return {};
    }
  }
};

}  // namespace kolv::http::testing
