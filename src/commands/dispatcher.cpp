#include "commands/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "services/logger.hpp"

namespace tervia::commands {

namespace {

// Guarantees one answer per call: later answers are dropped, and a call that is dropped unanswered (its task
// destroyed without running) is answered with a failure text. A responder that fails while answering is
// logged (one ERROR line with its text); when a value could not be delivered, the call is answered with that
// failure instead (the shell's responder drops it if its own answer did get out).
class OnceResponder {
 public:
  OnceResponder(std::shared_ptr<shell::Responder> inner, std::string command)
      : inner_(std::move(inner)), command_(std::move(command)) {}
  OnceResponder(const OnceResponder&) = delete;
  OnceResponder& operator=(const OnceResponder&) = delete;
  ~OnceResponder() {
    if (!answered_.load()) reject(ojson("命令 " + command_ + " 未能执行"));
  }

  void resolve(const ojson& value) {
    if (answered_.exchange(true) || !inner_) return;
    if (auto failure = deliver([&] { inner_->resolve(value); })) (void)deliver([&] { inner_->reject(ojson(*failure)); });
  }
  void reject(const ojson& error) {
    if (answered_.exchange(true) || !inner_) return;
    (void)deliver([&] { inner_->reject(error); });
  }

 private:
  // Runs one answer; the failure's text when it threw (already logged).
  template <class F>
  std::optional<std::string> deliver(F&& answer) {
    std::string text;
    try {
      answer();
      return std::nullopt;
    } catch (const std::exception& e) {
      text = std::string("命令 ") + command_ + " 应答异常: " + e.what();
    } catch (...) {
      text = "命令 " + command_ + " 应答异常";
    }
    LOGGER().log("ERROR", text);
    return text;
  }

  std::shared_ptr<shell::Responder> inner_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

struct PreparedCall {
  std::string name;
  std::string args_json;
  std::string window_label;
  bool needs_app_state = false;
};

void run_call(shell::Shell& shell, const ManagedState& managed, const CommandBody& body, const PreparedCall& call,
              OnceResponder& responder) {
  try {
    auto state = managed.app_state.get();
    if (call.needs_app_state && !state) {
      responder.reject(ojson(missing_state_refusal(call.name)));
      return;
    }
    const CommandArgs args = CommandArgs::parse(call.name, call.args_json);
    const CommandContext ctx{shell, call.name, call.window_label, args, managed.startup, std::move(state)};
    auto result = body(ctx);
    if (result)
      responder.resolve(*result);
    else
      responder.reject(error_to_json(result.error()));
  } catch (const std::exception& e) {
    LOGGER().log("ERROR", "命令 " + call.name + " 执行异常: " + e.what());
    responder.reject(ojson(std::string(e.what())));
  } catch (...) {
    LOGGER().log("ERROR", "命令 " + call.name + " 执行异常");
    responder.reject(ojson("命令 " + call.name + " 执行异常"));
  }
}

}  // namespace

// The calls running now, and whether new ones may still start.
class Dispatcher::Calls {
 public:
  // Counts one call from dispatch until its body has returned or its task was dropped unrun.
  struct Ticket {
    explicit Ticket(std::shared_ptr<Calls> c) : calls(std::move(c)) {}
    ~Ticket() { calls->leave(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::shared_ptr<Calls> calls;
  };

  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  bool close_and_wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    return idle_.wait_for(lock, bound, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

std::string missing_state_refusal(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, WorkerPool& pool,
                       std::shared_ptr<const ManagedState> managed)
    : registry_(std::move(registry)), pool_(pool), managed_(std::move(managed)), calls_(std::make_shared<Calls>()) {}

bool Dispatcher::close_and_wait(std::chrono::milliseconds bound) const { return calls_->close_and_wait(bound); }

bool Dispatcher::dispatch_command(shell::Shell& shell, shell::CommandCall call) const {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  const CommandBody* body = registry_->find(spec->name);
  if (!body) return false;

  PreparedCall prepared{std::move(call.name), std::move(call.args_json), std::move(call.window_label),
                        spec->needs_app_state};
  auto responder = std::make_shared<OnceResponder>(std::move(call.responder), prepared.name);
  // Once quitting, a new call is not run; its responder answers with the dropped-call text.
  if (!calls_->enter()) return true;
  auto ticket = std::make_shared<Calls::Ticket>(calls_);

  if (spec->runs == Runs::Sync) {
    // Quitting happens on this (main) thread too, so a synchronous call is never waited for.
    ticket.reset();
    run_call(shell, *managed_, *body, prepared, *responder);
    return true;
  }
  // The registry and the managed state outlive every task: the task holds them.
  auto task = [registry = registry_, managed = managed_, body, &shell, prepared = std::move(prepared), responder,
               ticket = std::move(ticket)]() mutable {
    (void)registry;
    run_call(shell, *managed, *body, prepared, *responder);
    ticket.reset();
  };
  if (!pool_.submit(std::move(task))) {
    // The task was destroyed unrun; its responder has answered with the dropped-call text.
  }
  return true;
}

}  // namespace tervia::commands
