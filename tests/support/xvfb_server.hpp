#pragma once
// A private Xvfb server for one test: started with -displayfd (no fixed display number), killed on
// destruction. Commands run against it with `run_on_display`.
#include <string>
#include <sys/types.h>

namespace tervia::testing {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }
  // Runs a shell command line with DISPLAY set to this server; returns its exit status.
  int run_on_display(const std::string& command) const;
  // Stops the server now (as a crashed display would).
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tervia::testing
