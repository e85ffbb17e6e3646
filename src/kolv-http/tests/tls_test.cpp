/*
 * Runs the HTTP client over TLS against a local OpenAI-style peer whose certificate comes from a
 * throwaway authority. The suite creates the certificates and the peer once. Before each test the
 * peer is reset, and each test gets a fresh runtime and client in a cleaned network environment.
 * Tests set SSL_CERT_FILE to decide whether the peer's authority is trusted, and they show that
 * the variable is read again at each request, not once per client.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kolv/http/client.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "support.hpp"

namespace kolv::http {
namespace {

using nlohmann::json;
using testing::OpenAiPeer;
using namespace kolv::http::test;

// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost.
std::filesystem::path make_certificates() {
  // A process id and a random number in the directory name keep runs and repeated calls from
  // sharing one directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kolv-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  // The command joins KOLV_TEST_PYTHON, the tls_certs.py script under KOLV_PEERS_DIR, and the
  // target directory, and it discards the script's standard output.
  const std::string command = std::string(KOLV_TEST_PYTHON) + " " + KOLV_PEERS_DIR +
                              "/tls_certs.py " + dir.string() + " > /dev/null";
  // A nonzero exit from the script throws, so the suite setup fails before any peer starts.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tls_certs.py failed");
  return dir;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Suite-wide pointers: the certificates and the peer live from SetUpTestSuite until
    // TearDownTestSuite and are shared by every test.
    certs_ = new std::filesystem::path(make_certificates());
    peer_ = new OpenAiPeer({"--tls-cert", (*certs_ / "server.pem").string(), "--tls-key",
                            (*certs_ / "server.key").string()});
  }
  // The peer is deleted first, and only then is the directory holding its certificate and key
  // removed.
  static void TearDownTestSuite() {
    delete peer_;
    std::filesystem::remove_all(*certs_);
    delete certs_;
  }
  // Resetting the peer before each test means requests() counts only what the running test sent.
  void SetUp() override { peer_->reset(); }

  std::string https_url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(peer_->port()) + "/v1/chat/completions";
  }
  static std::string ca_file() { return (*certs_ / "ca.pem").string(); }

  static std::filesystem::path* certs_;
  static OpenAiPeer* peer_;
  CleanNetworkEnv env_;
  // Members initialize in declaration order, so rt_ exists before client_ takes its executor.
  std::shared_ptr<runtime::Runtime> rt_ = start_runtime();
  HttpClient client_{rt_->executor()};
};

std::filesystem::path* TlsTest::certs_ = nullptr;
OpenAiPeer* TlsTest::peer_ = nullptr;

TEST_F(TlsTest, AServerSignedByTheCertFileIsTrusted) {
  env_.set("SSL_CERT_FILE", ca_file().c_str());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto reply = post(*rt_, client_, https_url(host), {{"Content-Type", "application/json"}},
                      R"({"model":"m"})");
    ASSERT_TRUE(reply) << host << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(json::parse(reply->body)["choices"][0]["message"]["content"], "ok");
  }
  // Two hosts each answered once, so the peer saw 2 requests.
  EXPECT_EQ(peer_->requests().size(), 2u);
}

// env_ sets no SSL_CERT_FILE here, so the handshake fails and the peer records no request.
TEST_F(TlsTest, WithoutTheCertFileTheServerIsRefused) {
  auto reply = post(*rt_, client_, https_url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "error sending request for url (" + https_url() +
                "): SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(TlsTest, TheCertFileIsReadAtEachRequest) {
  // Another authority in the file: the server's own is no longer trusted.
  const auto other = make_certificates();
  env_.set("SSL_CERT_FILE", (other / "ca.pem").c_str());
  auto refused = post(*rt_, client_, https_url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("SSL certificate problem"), std::string::npos)
      << refused.error().message;
  env_.set("SSL_CERT_FILE", ca_file().c_str());
  // Setting the variable back on the same client_ makes the next request succeed, which shows the
  // file is read at each request.
  EXPECT_TRUE(post(*rt_, client_, https_url()));
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace kolv::http
