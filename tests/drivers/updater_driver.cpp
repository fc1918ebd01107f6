// End-to-end check of the shell's updater through the real GTK shell and real pages: a loopback update
// server and a throwaway minisign key live in this process; test pages in the `about` and `settings`
// windows call the updater like the front end does and report back through a program command.
//
//   tervia-updater-driver <folder> [--program]
//                                    copies itself to <folder>/tervia-translator and runs the copy, which
//                                    the update then replaces (the build's own file is never touched)
//
// Lines on standard output: "REPORT <label> <json>" for each page report; the updated program prints its
// own line when the restart starts it.
//
// With --program the copy runs the whole program (its wiring, core start-up and the real pages) against
// the same update server and shows the about window, so a script can press its buttons. The package's
// second chunk is held until the file named by $TERVIA_UPDATER_RELEASE exists, so the download can be
// seen in progress; "[updater] first chunk sent" is printed when the first chunk has gone out. With
// $TERVIA_DRIVER_CONTROL naming a pipe, that program also serves the page requests of drivers/page_probe.hpp
// from it ("<id> eval|box|place <window label> <text>", answered "[driver] reply <id> ok|error <JSON>").
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <iostream>
#include <thread>

#include <brotli/encode.h>

#include "drivers/page_probe.hpp"
#include "lib.hpp"
#include "services/desktop/tray.hpp"
#include "services/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/updater/install.hpp"
#include "support/fake_provider_server.hpp"
#include "support/minisign_keys.hpp"
#include "utils/stack_thread.hpp"
#include "utils/thread_start.hpp"

using namespace tervia;
using namespace tervia::shell;

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="UTF-8"><title>updater test</title>
<script type="module" src="/assets/updater_test.js"></script></head><body>updater test</body></html>
)";

constexpr std::string_view kScript = R"JS(
const t = window.__TERVIA__;
const label = t.windowLabel;
const report = (value) => t.invoke('report', value);
async function run() {
  if (label === 'settings') {
    try {
      await t.invoke('plugin:updater|check');
      await report({ allowed: true });
    } catch (e) {
      await report({ allowed: false, error: String(e) });
    }
  } else if (label === 'about') {
    const update = await t.invoke('plugin:updater|check');
    const events = [];
    await t.invoke('plugin:updater|download_and_install', { id: update.id }, (m) => events.push(m));
    await report({ update, events });
    await t.invoke('plugin:process|restart');
  }
}
run().catch((e) => report({ error: String(e) }));
)JS";

const std::string kPackage = "#!/bin/sh\necho \"UPDATED PROGRAM RAN $*\"\n";

std::vector<unsigned char> compress(std::string_view data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Lets the first chunk of the package go at once and the second when the release file appears.
void pace_download(testing::FakeProviderServer& server, std::string release_file) {
  server.release_chunks(1);
  while (!server.wait_chunks_written(1)) {
  }
  std::cout << "[updater] first chunk sent" << std::endl;
  std::error_code ec;
  while (!std::filesystem::exists(release_file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.release_chunks(1);
}

int run_copy(bool program) {
  testing::clear_proxy_environment();
  testing::MinisignKeys keys;
  if (!keys.ok()) {
    std::cerr << "minisign could not make a key pair" << std::endl;
    return 1;
  }
  auto server = std::make_unique<testing::FakeProviderServer>();
  server->enqueue(testing::ScriptedResponse::json(
      200, dump_json(ojson{{"version", "1.5.0"},
                           {"notes", "test release"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms",
                            ojson{{"linux-x86_64", ojson{{"signature", testing::MinisignKeys::base64(keys.sign(kPackage))},
                                                         {"url", server->url("/download/tervia-translator")}}}}}})));
  testing::ScriptedResponse package;
  package.chunks = {kPackage.substr(0, 10), kPackage.substr(10)};
  package.framing = testing::ScriptedResponse::Framing::ContentLength;
  package.step_chunks = program;
  server->enqueue(package);

  static const auto index = compress(kIndex);
  static const auto script = compress(kScript);
  static const StoredPageFile files[] = {{"/assets/updater_test.js", script, {}}, {"/index.html", index, {}}};
  auto pages = program ? std::make_shared<const PageFileStore>(stored_page_files())
                       : std::make_shared<const PageFileStore>(files);
  auto context = build_app_context(pages);
  if (!context) {
    std::cerr << "context: " << context.error() << std::endl;
    return 1;
  }
  context->config.updater.endpoints = {server->url("/translator/update/{{target}}/{{arch}}/{{current_version}}")};
  context->config.updater.pubkey = keys.public_key_base64();

  auto shell = make_gtk_shell(*context);
  if (program) {
    const char* release = std::getenv("TERVIA_UPDATER_RELEASE");
    auto pacer = start_thread("更新包节拍", [srv = server.get(), r = std::string(release ? release : "")] {
      pace_download(*srv, r);
    });
    if (!pacer) die("updater driver: no pacing thread: " + pacer.error(), 1);
    pacer->detach();
    if (const char* path = std::getenv("TERVIA_DRIVER_CONTROL"); path && *path) {
      auto control = start_thread("驱动控制管道", [&s = *shell, p = std::string(path)] {
        static std::mutex print_mutex;
        testing::serve_page_requests(s, p, [](const std::string& line) {
          std::lock_guard lock(print_mutex);
          std::printf("[driver] %s\n", line.c_str());
          std::fflush(stdout);
        });
      });
      if (!control) die("updater driver: no control thread: " + control.error(), 1);
      control->detach();
    }
    Hooks hooks = make_hooks({});
    auto setup = hooks.setup;
    hooks.setup = [setup](Shell& s) {
      auto done = setup(s);
      // The translator window stays above others; out of the way, clicks reach the about window.
      if (done) {
        (void)s.hide("main");
        handle_tray_menu_event(s, "about");
      }
      return done;
    };
    static auto keep_server = std::move(server);
    return shell->run(std::move(hooks));
  }
  Hooks hooks;
  hooks.setup = [](Shell&) { return Status{}; };
  hooks.window_event = [](Shell&, std::string_view, WindowEventKind kind) {
    return kind == WindowEventKind::CloseRequested;
  };
  hooks.dispatch = [](Shell&, CommandCall call) {
    if (call.name != "report") return false;
    std::cout << "REPORT " << call.window_label << " " << call.args_json << std::endl;
    call.responder->resolve(nullptr);
    return true;
  };
  // The server and the key folder stay until the process is replaced or ends.
  static auto keep_server = std::move(server);
  return shell->run(std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--run")
    return run_copy(argc == 3 && std::string_view(argv[2]) == "--program");
  const bool program = argc == 3 && std::string_view(argv[2]) == "--program";
  if (argc != 2 && !program) {
    std::cerr << "usage: tervia-updater-driver <folder> [--program]" << std::endl;
    return 2;
  }
  auto self = updater::running_executable();
  if (!self) {
    std::cerr << self.error() << std::endl;
    return 1;
  }
  const std::filesystem::path copy = std::filesystem::path(argv[1]) / "tervia-translator";
  std::error_code ec;
  std::filesystem::create_directories(copy.parent_path(), ec);
  std::filesystem::copy_file(*self, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "cannot copy the driver: " << ec.message() << std::endl;
    return 1;
  }
  std::string path = copy.string();
  std::string run = "--run";
  std::string mode = "--program";
  char* args[] = {path.data(), run.data(), program ? mode.data() : nullptr, nullptr};
  execv(path.c_str(), args);
  std::cerr << "cannot run the copy" << std::endl;
  return 1;
}
