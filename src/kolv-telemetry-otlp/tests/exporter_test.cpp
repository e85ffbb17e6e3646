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

#include "collector.hpp"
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

// The error of a failed export is logged: it names the endpoint by scheme, host and port, never
// with the query or fragment, where a token may sit.
TEST(OtlpExporter, AFailedExportNamesTheEndpointWithoutItsQuery) {
  std::string port;
  {
    Listener closed = Listener::tcp();
    port = std::to_string(closed.port());
  }  // now closed: each connection is refused at once
  auto settings = otlp_settings_from_env("http://127.0.0.1:" + port + "/?token=t0k#t0k");
  ASSERT_TRUE(settings) << settings.error();
  auto exporter = make_otlp_exporter(*settings, {}, "kolv");
  const auto failed = exporter->export_batch(one_span(), 60s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->error.starts_with("export to http://127.0.0.1:" + port + " failed: status "))
      << failed->error;
  EXPECT_FALSE(failed->error.contains("t0k")) << failed->error;
}

// Text from outside that is not UTF-8 must not cost the batch: a collector refuses a request
// with such text in any string field, so each invalid sequence is sent as U+FFFD.
TEST(OtlpExporter, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  const std::string bad = "caf\xe9 \xff\xfe ok";
  const std::string replaced = "caf\uFFFD \uFFFD\uFFFD ok";
  const std::string good = "th\u00e9 \U0001F375";
  Collector collector;
  auto settings = otlp_settings_from_env(collector.endpoint());
  ASSERT_TRUE(settings) << settings.error();
  auto exporter = make_otlp_exporter(*settings, {{"service.name", std::string("svc")}}, "kolv");
  SpanData span;
  span.span_id = 7;
  span.name = bad;
  span.attributes = {{bad, std::string("key")}, {"error", bad}, {"fine", good}};
  span.events.push_back({bad, 1, {{"detail", bad}}});
  SpanData plain;
  plain.span_id = 8;
  plain.name = good;
  ASSERT_EQ(exporter->export_batch({span, plain}, 10s), std::nullopt);
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& spans = requests[0].resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 2);
  const auto& got = spans[0];
  EXPECT_EQ(got.name(), replaced);
  ASSERT_EQ(got.attributes_size(), 3);
  EXPECT_EQ(got.attributes(0).key(), replaced);
  EXPECT_EQ(got.attributes(0).value().string_value(), "key");
  EXPECT_EQ(got.attributes(1).value().string_value(), replaced);
  EXPECT_EQ(got.attributes(2).value().string_value(), good);
  ASSERT_EQ(got.events_size(), 1);
  EXPECT_EQ(got.events(0).name(), replaced);
  EXPECT_EQ(got.events(0).attributes(0).value().string_value(), replaced);
  EXPECT_EQ(spans[1].name(), good);
}

}  // namespace
}  // namespace kolv::telemetry
