/*
 * Runs Xvfb as a child process and learns its display number through a pipe; the constructor
 * blocks until the number or end of file arrives.
 */
#include "support/xvfb_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tervia::testing {

XvfbServer::XvfbServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Must precede the read loop: while the parent held a write end, a child that failed to start
  // would never produce end of file.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XvfbServer::~XvfbServer() { kill_now(); }

void XvfbServer::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child; resetting `pid_` then makes a second call, such as the destructor's, do
    // nothing.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

int XvfbServer::run_on_display(const std::string& command) const {
  const std::string line = "DISPLAY=" + display_ + " " + command;
  return std::system(line.c_str());
}

}  // namespace tervia::testing
