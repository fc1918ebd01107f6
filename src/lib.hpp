#pragma once

namespace tervia {

// The program: wires the shell, the hooks and the dispatcher, and runs the event loop.
int run();

}  // namespace tervia
