#include "lib.hpp"

#include <csignal>

#include "services/logger.hpp"

namespace tervia {

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  LOGGER().log("INFO", "应用启动中...");
  return 0;
}

}  // namespace tervia
