#pragma once
// The updater's commands as the pages call them through the shell:
//   "plugin:updater|check"                {}    -> null, or {"version", "body", "date", "id"}
//   "plugin:updater|download"             {id}  -> null; progress on the call's channel; keeps the package
//   "plugin:updater|install"              {id}  -> null; installs the package kept by download
//   "plugin:updater|download_and_install" {id}  -> null; progress on the call's channel
// The permission check happens before; the work runs on the given executor, never on the caller's thread.
#include <functional>
#include <memory>
#include <string_view>

#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"
#include "utils/json.hpp"

namespace tervia::shell::updater {

// Sends one message to the calling page's channel (that page only); empty when the call has no channel.
using ChannelSender = std::function<void(const ojson& message)>;
// Runs a task later on another thread; false when it cannot.
using TaskExecutor = std::function<bool(std::function<void()> task)>;

// False when `name` is not an updater command (nothing is answered then).
bool run_updater_command(const std::shared_ptr<Updater>& updater, std::string_view name, const ojson& args,
                         ChannelSender send, const std::shared_ptr<Responder>& responder, const TaskExecutor& execute);

}  // namespace tervia::shell::updater
