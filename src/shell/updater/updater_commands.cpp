/*
 * Turns a page's call, given by name, into one task on the updater and answers the page with its
 * outcome. Name and id are checked on the calling thread; what passes becomes a closure that
 * shares ownership of the updater and the responder, so both live until the task is done.
 */
#include "shell/updater/updater_commands.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace tervia::shell::updater {
namespace {

constexpr std::string_view kPrefix = "plugin:updater|";

// Takes a whole number or its complete decimal text: 7 and "7" both give 7, while -1, 7.0, "7x"
// and "" give none.
std::optional<std::uint64_t> update_id(const ojson& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("id");
  if (it == args.end()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values, and an id above the
  // int64 range would turn negative in the branch below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit without an error, so the end must be compared too;
    // overflow shows in ec.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
  }
  return std::nullopt;
}

void answer(Responder& responder, const Expected<void, std::string>& result) {
  if (result) {
    responder.resolve(nullptr);
  } else {
    responder.reject(ojson(result.error()));
  }
}

}  // namespace

bool run_updater_command(const std::shared_ptr<Updater>& updater, std::string_view name, const ojson& args,
                         ChannelSender send, const std::shared_ptr<Responder>& responder, const TaskExecutor& execute) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string command(name.substr(kPrefix.size()));
  // An unknown command leaves before the responder is touched, so the caller can still answer the
  // call.
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
    return false;

  std::function<void()> task;
  if (command == "check") {
    task = [updater, responder] {
      auto found = updater->check();
      if (!found) return responder->reject(ojson(found.error()));
      // Two layers: the outer result holds a failure, the inner optional is empty when there is no
      // update.
      responder->resolve(*found ? (*found)->to_json() : ojson(nullptr));
    };
  } else {
    auto id = update_id(args);
    if (!id) {
      responder->reject(ojson("invalid args `id` for command `" + command + "`"));
      return true;
    }
    // Progress goes to the calling page's channel only, in order, before the answer.
    DownloadListener on_event;
    if (send) on_event = [send](const DownloadEvent& e) { send(e.to_json()); };
    if (command == "download") {
      task = [updater, responder, id = *id, on_event] { answer(*responder, updater->download(id, on_event)); };
    } else if (command == "install") {
      task = [updater, responder, id = *id] { answer(*responder, updater->install(id)); };
    } else {
      task = [updater, responder, id = *id, on_event] {
        answer(*responder, updater->download_and_install(id, on_event));
      };
    }
  }
  // A missing executor and a refused task end in the same rejection. An executor that returns
  // false must not run the task as well, or the call would be answered twice.
  if (!execute || !execute(std::move(task))) responder->reject(ojson("the updater cannot start its task"));
  return true;
}

}  // namespace tervia::shell::updater
