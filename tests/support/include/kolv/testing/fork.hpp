// Running a check in a forked child and reading its one-line report back, never hanging.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kolv::testing {

// Runs `child` in a forked child that writes its report to a pipe, and returns the report,
// or "no report" when the child does not close the pipe within 30 s (it is then killed).
template <class Child>
std::string report_from_child(Child child) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = child();
    const auto written = ::write(fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  for (;;) {
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) {
      ::kill(pid, SIGKILL);
      report = "no report";
      break;
    }
    char buffer[256];
    const auto got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

}  // namespace kolv::testing
