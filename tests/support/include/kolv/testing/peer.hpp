// PeerProcess: runs a local peer (a Python program under tests/python/peers) in its own
// process and waits until it prints the port it listens on.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolv::testing {

class PeerProcess {
 public:
  // `script` is a file name under tests/python/peers; `args` are passed after it. The peer
  // must print its port as the first line of its standard output, then keep serving.
  explicit PeerProcess(const std::string& script, std::vector<std::string> args = {}) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {KOLV_TEST_PYTHON,
                                       std::string(KOLV_PEERS_DIR) + "/" + script};
    for (auto& a : args) argv_s.push_back(a);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[256];
    if (!stdout_ || !fgets(line, sizeof line, stdout_)) {
      stop();
      throw std::runtime_error("peer " + script + " did not report a port");
    }
    port_ = std::stoi(line);
  }

  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdout_) {
      fclose(stdout_);
      stdout_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  int port_ = 0;
};

}  // namespace kolv::testing
