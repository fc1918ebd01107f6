// Another application holding a copy: owns the X CLIPBOARD with a generated text of SIZE bytes, served in
// incremental pieces of CHUNK bytes (the whole text at once when it fits), announcing ANNOUNCED bytes (by
// default the size). Prints "owned" once it holds the selection; on SIGUSR1 prints
// "sent <bytes written to requestors> owns <1|0>"; ends on SIGTERM.
//   tervia-clipboard-owner SIZE CHUNK [ANNOUNCED]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/x11_clipboard_owner.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SIZE CHUNK [ANNOUNCED]\n", argv[0]);
    return 2;
  }
  const auto size = std::strtoull(argv[1], nullptr, 10);
  const auto chunk = std::strtoull(argv[2], nullptr, 10);
  const long long announced = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : -1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text.push_back(static_cast<char>('a' + i % 26));
  const char* display = std::getenv("DISPLAY");
  tervia::testing::X11ClipboardOwner owner(display ? display : "", std::move(text), chunk, announced);
  if (!owner.ok()) {
    std::fprintf(stderr, "cannot own the clipboard\n");
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) return 0;
    std::printf("sent %zu owns %d\n", owner.bytes_sent(), owner.owns() ? 1 : 0);
    std::fflush(stdout);
  }
}
