// A whole page message ({"cmd": name, "args": {...}}, as the web view posts it) read the way the shell
// reads it and handed to the program's real dispatcher on the fake shell, with no application state: every
// call the dispatcher takes is answered exactly once, and it takes exactly the names of its table.
#include "commands/registry.hpp"
#include "fuzz_support.hpp"
#include "support/command_harness.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia;
  static auto* harness = new testing::CommandHarness();
  const std::string_view text = fuzz::as_view(data, size);

  auto message = parse_ojson(text);
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) return 0;
  const std::string name = (*message)["cmd"].get<std::string>();
  if (name.rfind("plugin:", 0) == 0) return 0;  // the shell's own commands never reach the dispatcher
  ojson args = message->value("args", ojson::object());
  if (args.is_null()) args = ojson::object();
  // The calling window comes from the shell side, never from the message.
  const auto answer = harness->shell.call(name, dump_json(args), "main");
  FUZZ_CHECK(answer.handled == (commands::find_command(name) != nullptr));
  if (answer.handled) FUZZ_CHECK(answer.answer_count == 1);
  FUZZ_CHECK(harness->shell.extra_answers() == 0);
  return 0;
}
