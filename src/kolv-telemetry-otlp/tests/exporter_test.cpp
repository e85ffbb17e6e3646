#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "otlp.hpp"

namespace kolv::telemetry {
namespace {

using namespace std::chrono_literals;

// A listening socket nobody answers on: connections wait in its backlog, where they are counted.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd_); }

  // A TCP listener on 127.0.0.1 at an ephemeral port.
  static Listener tcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return Listener(fd);
  }

  // A Unix socket listener at `path`, relative to the working directory.
  static Listener unix_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return Listener(fd);
  }

  int port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Connections that arrived so far (each taken and closed).
  int arrived() {
    int n = 0;
    for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(conn);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    return n;
  }

 private:
  int fd_;
};

// Runs the test in a fresh temporary working directory, restored afterwards.
class InTempDir {
 public:
  InTempDir() {
    char here[PATH_MAX];
    old_ = ::getcwd(here, sizeof here);
    std::string pattern = (std::filesystem::temp_directory_path() / "kolv-otlp-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::current_path(dir_);
  }
  ~InTempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string old_;
  std::string dir_;
};

std::vector<SpanData> one_span() {
  SpanData span;
  span.name = "one";
  span.span_id = 1;
  return {span};
}

// The exporter hands gRPC its target in an explicit form: a host named "unix" is looked up as
// a name, never taken for the Unix socket ./PORT beside the process.
TEST(OtlpExporter, AHostNamedLikeAGrpcSchemeIsNeverDialledAsOne) {
  InTempDir cwd;
  Listener tcp = Listener::tcp();
  const std::string port = std::to_string(tcp.port());
  Listener unix_socket = Listener::unix_socket(port);
  struct Case {
    std::string endpoint;
    int tcp_connections;
  };
  const std::vector<Case> cases = {
      {"http://unix:" + port, 0},
      // The control: the same port on loopback is dialled, and seen.
      {"http://127.0.0.1:" + port, 1},
  };
  for (const auto& c : cases) {
    auto settings = otlp_settings_from_env(c.endpoint);
    ASSERT_TRUE(settings) << settings.error();
    auto exporter = make_otlp_exporter(*settings, {}, "kolv");
    // Nobody answers: the export ends at its deadline, long after any connection was made.
    EXPECT_TRUE(exporter->export_batch(one_span(), 1500ms).has_value()) << c.endpoint;
    EXPECT_EQ(unix_socket.arrived(), 0) << c.endpoint;
    EXPECT_EQ(tcp.arrived(), c.tcp_connections) << c.endpoint;
  }
}

}  // namespace
}  // namespace kolv::telemetry
