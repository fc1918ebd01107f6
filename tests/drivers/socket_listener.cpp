// Listens on a Unix socket and prints "connected pid <pid>" for every client, closing each at once: a stand-in for a
// compositor's socket that shows whether a program tried to talk to it. Usage: tervia-socket-listener PATH
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, argv[1]);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // Who connected, so a failing script can say which process it was.
    ucred peer{};
    socklen_t size = sizeof peer;
    getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size);
    std::printf("connected pid %d\n", static_cast<int>(peer.pid));
    std::fflush(stdout);
    close(client);
  }
}
