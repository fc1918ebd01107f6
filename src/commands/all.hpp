#pragma once
#include <memory>

#include "commands/registry.hpp"

namespace tervia::commands {

// The registry with the bodies of every area. Each area adds exactly one registration call in all.cpp.
std::shared_ptr<const CommandRegistry> build_command_registry();

}  // namespace tervia::commands
