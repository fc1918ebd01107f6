#pragma once
// `dispatch_command`: routes each page call by its exact name to the registered body, on the calling (main)
// thread for the synchronous commands and on the worker pool for the others, and answers it exactly once.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "services/application.hpp"
#include "shell/shell.hpp"
#include "utils/worker_pool.hpp"

namespace tervia::commands {

// "state not managed for field `state` on command `X`. You must call `.manage()` before using this command"
std::string missing_state_refusal(std::string_view command);

class Dispatcher {
 public:
  // Bodies read the start-up status and the application state from `managed`.
  Dispatcher(std::shared_ptr<const CommandRegistry> registry, WorkerPool& pool,
             std::shared_ptr<const ManagedState> managed);

  // Returns false, running nothing, for a name outside the table or one without a registered body; the shell
  // then answers the page itself. A handled call is answered exactly once through its responder: before this
  // returns for a synchronous command, later from the pool for an asynchronous one.
  bool dispatch_command(shell::Shell& shell, shell::CommandCall call) const;

  // For quitting: calls from now on are answered with the dropped-call text without running, and this waits
  // up to `bound` for the calls already running to end. True when they all did.
  bool close_and_wait(std::chrono::milliseconds bound) const;

 private:
  class Calls;
  std::shared_ptr<const CommandRegistry> registry_;
  WorkerPool& pool_;
  std::shared_ptr<const ManagedState> managed_;
  std::shared_ptr<Calls> calls_;
};

}  // namespace tervia::commands
