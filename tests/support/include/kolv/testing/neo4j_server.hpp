// Neo4jServer: the embedded graph server of tests/neo4j, run on loopback in a process of
// its own; one is shared by all tests of a test process and stops when the process ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolv::testing {

class Neo4jServer {
 public:
  static constexpr const char* user = "neo4j";
  static constexpr const char* password = "kolv-test-password";

  // Starts a server with a fresh home; with `tls` Bolt requires TLS with a certificate for
  // localhost and 127.0.0.1 (cert_file()). Throws when it does not come up.
  explicit Neo4jServer(bool tls = false) : tls_(tls) {
    char dir[] = "/tmp/kolv-neo4j-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    workdir_ = dir;
    port_ = free_port();
    launch();
  }
  ~Neo4jServer() { stop(); }
  Neo4jServer(const Neo4jServer&) = delete;
  Neo4jServer& operator=(const Neo4jServer&) = delete;

  int port() const { return port_; }
  std::string uri(const std::string& scheme = "bolt") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string cert_file() const { return workdir_ + "/tls/public.crt"; }

  // Closes the server's standard input and waits for it to exit.
  void stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (stdout_) {
      fclose(stdout_);
      stdout_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Starts it again on the same port over the same home.
  void restart() {
    stop();
    launch();
  }

 private:
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
  }

  void launch() {
    int in[2], out[2];
    // Close-on-exec: a server started later must not hold this one's stdin open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {KOLV_NEO4J_SERVER_SCRIPT, workdir_, std::to_string(port_),
                                     password};
    if (tls_) args.push_back("tls");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      setenv("KOLV_NEO4J_BUILD", KOLV_NEO4J_BUILD_DIR, 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    char line[64];
    if (!stdout_ || !fgets(line, sizeof line, stdout_) || std::atoi(line) != port_) {
      stop();
      throw std::runtime_error("the graph server did not start; see " + workdir_ + "/server.log");
    }
  }

  bool tls_;
  std::string workdir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// True when the run is CI's, where a server that does not start fails the tests.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The server shared by this process, started on first use; null with the reason in `why`
// when it could not be started.
inline Neo4jServer* shared_neo4j(std::string* why = nullptr, bool tls = false) {
  struct Slot {
    std::unique_ptr<Neo4jServer> server;
    std::string error;
    bool tried = false;
  };
  static Slot slots[2];
  Slot& s = slots[tls ? 1 : 0];
  if (!s.tried) {
    s.tried = true;
    try {
      s.server = std::make_unique<Neo4jServer>(tls);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  }
  if (!s.server && why) *why = s.error;
  return s.server.get();
}

}  // namespace kolv::testing

// Binds `var` to the shared server, or ends the test: a failure under CI, a skip elsewhere.
#define KOLV_NEO4J_OR_SKIP(var, ...)                                    \
  std::string var##_why;                                                \
  auto* var = ::kolv::testing::shared_neo4j(&var##_why, ##__VA_ARGS__); \
  if (!var) {                                                           \
    if (::kolv::testing::in_ci()) FAIL() << var##_why;                  \
    GTEST_SKIP() << var##_why;                                          \
  }
