/*
 * Runs the real HttpClient through a forwarding proxy process in front of a plain peer and a TLS
 * peer, all on loopback. The suite first writes TLS certificates into a scratch directory, because
 * the TLS peer and the CA bundle need them. It then starts the proxy, which logs into the same
 * directory, and starts both peers; teardown removes them in reverse order along with the
 * directory. Every case sets variables on top of a cleared environment and reuses one client. The
 * tests check routing from the peer's Via header or the proxy log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kolv/http/client.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/testing/peer.hpp"
#include "support.hpp"

namespace kolv::http {
namespace {

using nlohmann::json;
using testing::OpenAiPeer;
using namespace kolv::http::test;

// The name includes the process id and a random number to keep it apart from other runs. The
// directory is created if missing.
std::filesystem::path scratch_dir(const std::string& what) {
  auto dir =
      std::filesystem::temp_directory_path() /
      ("kolv-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Returns an empty string if the file cannot be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A real forwarding proxy (tinyproxy) in front of plain and TLS peers on loopback.
class ProxyTest : public ::testing::Test {
 protected:
  // The certificates must exist before the TLS peer starts with `--tls-cert` and `--tls-key`. A
  // failing certificate script throws, which fails the whole suite.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(scratch_dir("proxy"));
    const std::string certs = (*dir_ / "certs").string();
    const std::string command = std::string(KOLV_TEST_PYTHON) + " " + KOLV_PEERS_DIR +
                                "/tls_certs.py " + certs + " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tls_certs.py failed");
    proxy_ = new kolv::testing::PeerProcess("tinyproxy_peer.py", {(*dir_ / "proxy.log").string()});
    peer_ = new OpenAiPeer();
    tls_peer_ =
        new OpenAiPeer({"--tls-cert", certs + "/server.pem", "--tls-key", certs + "/server.key"});
  }
  // Stops the peers before the proxy, then deletes the scratch directory with its certificates and
  // log.
  static void TearDownTestSuite() {
    delete tls_peer_;
    delete peer_;
    delete proxy_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    peer_->reset();
    tls_peer_->reset();
  }

  static std::string proxy_url() { return "http://127.0.0.1:" + std::to_string(proxy_->port()); }
  static std::string proxy_log() { return read_file(*dir_ / "proxy.log"); }

  // Sends one request to the plain peer; true when it came through the proxy.
  bool went_through_proxy(const std::string& host = "127.0.0.1") {
    // Clears earlier requests so `requests().at(0)` is the one sent here.
    peer_->reset();
    const std::string url =
        "http://" + host + ":" + std::to_string(peer_->port()) + "/v1/embeddings";
    auto reply =
        post(*rt_, client_, url, {{"Content-Type", "application/json"}}, R"({"input":["x"]})");
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return false;
    EXPECT_EQ(reply->status, 200u);
    const json request = peer_->requests().at(0);
    EXPECT_EQ(request["body"], R"({"input":["x"]})");
    // The proxy adds a Via header naming itself when it forwards plain HTTP. A request that came
    // directly has no such header.
    return OpenAiPeer::header(request, "Via").find("tinyproxy") != std::string::npos;
  }

  static std::filesystem::path* dir_;
  static kolv::testing::PeerProcess* proxy_;
  static OpenAiPeer* peer_;
  static OpenAiPeer* tls_peer_;
  // Clears every routing variable for the test. Values set through `env_` are restored when the
  // test ends.
  CleanNetworkEnv env_;
  std::shared_ptr<runtime::Runtime> rt_ = start_runtime();
  // One client for every case: the variables are read at each request.
  HttpClient client_{rt_->executor()};
};

std::filesystem::path* ProxyTest::dir_ = nullptr;
kolv::testing::PeerProcess* ProxyTest::proxy_ = nullptr;
OpenAiPeer* ProxyTest::peer_ = nullptr;
OpenAiPeer* ProxyTest::tls_peer_ = nullptr;

TEST_F(ProxyTest, EachVariableRoutesPlainRequestsAsItShould) {
  const std::string proxy = proxy_url();
  struct Case {
    std::string what;
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"no variable", {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, true},
      {"http_proxy", {{"http_proxy", proxy}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy}}, true},
      {"all_proxy", {{"all_proxy", proxy}}, true},
      {"HTTPS_PROXY does not apply to http", {{"HTTPS_PROXY", proxy}}, false},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "POST"}}, false},
      {"http_proxy under CGI", {{"http_proxy", proxy}, {"REQUEST_METHOD", "POST"}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy names the host",
       {{"ALL_PROXY", proxy}, {"no_proxy", "example.com,127.0.0.1"}},
       false},
      {"NO_PROXY names another host", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com"}}, true},
      {"NO_PROXY wildcard", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "*"}}, false},
  };
  // Each case opens its own cleared scope on top of `env_`, sets only its own variables, and
  // restores them on exit, so no case sees another's settings.
  for (const Case& c : cases) {
    CleanNetworkEnv scope;
    for (const auto& [name, value] : c.env) scope.set(name, value.c_str());
    EXPECT_EQ(went_through_proxy(), c.proxied) << c.what;
  }
}

TEST_F(ProxyTest, NoProxyMatchesByDomain) {
  env_.set("HTTP_PROXY", proxy_url().c_str());
  env_.set("NO_PROXY", "localhost");
  EXPECT_FALSE(went_through_proxy("localhost"));
  EXPECT_TRUE(went_through_proxy("127.0.0.1"));
}

TEST_F(ProxyTest, HttpsGoesThroughATunnel) {
  env_.set("HTTPS_PROXY", proxy_url().c_str());
  // Points certificate checks at the test CA, so the TLS peer's certificate is accepted through
  // the tunnel.
  env_.set("SSL_CERT_FILE", (*dir_ / "certs" / "ca.pem").c_str());
  const std::string target = "127.0.0.1:" + std::to_string(tls_peer_->port());
  auto reply = post(*rt_, client_, "https://" + target + "/v1/chat/completions",
                    {{"Authorization", "Bearer sk-secret"}}, "{}");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u);
  const json request = tls_peer_->requests().at(0);
  // The proxy only relays the encrypted bytes: it adds nothing and sees no header.
  EXPECT_EQ(OpenAiPeer::header(request, "Via"), "");
  EXPECT_EQ(OpenAiPeer::header(request, "Authorization"), "Bearer sk-secret");
  const std::string log = proxy_log();
  // The log shows a CONNECT to the target but never the bearer value, which travelled inside TLS.
  EXPECT_NE(log.find("CONNECT " + target), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret"), std::string::npos);
}

// The error names the proxy's closed port rather than the peer's, and the peer records nothing.
TEST_F(ProxyTest, AnUnreachableProxyIsATransportError) {
  const std::string port = std::to_string(closed_port());
  env_.set("HTTP_PROXY", ("http://127.0.0.1:" + port).c_str());
  const std::string url = peer_->url("/v1/embeddings");
  auto reply = post(*rt_, client_, url);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "error sending request for url (" + url +
                                       "): Failed to connect to 127.0.0.1 port " + port +
                                       ": Couldn't connect to server");
  EXPECT_TRUE(peer_->requests().empty());
}

}  // namespace
}  // namespace kolv::http
