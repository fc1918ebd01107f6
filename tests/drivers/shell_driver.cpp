// A small program that runs the real GTK shell with minimal hooks, for end-to-end checks of the shell on
// its own: windows, page serving, the command channel, events, single instance and the failure path.
#include <brotli/encode.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "services/application.hpp"
#include "services/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "utils/stack_thread.hpp"

using namespace tervia;
using namespace tervia::shell;

namespace {

// Top-centre placement: horizontally centred, top edge 5 % of the monitor height below its top.
void place_top_center(Shell& shell, std::string_view label) {
  auto monitor = shell.current_monitor(label);
  auto size = shell.outer_size(label);
  if (!monitor || !*monitor || !size) return;
  const Monitor& m = **monitor;
  const std::int32_t x = m.position.x + (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(size->width)) / 2;
  const std::int32_t y = m.position.y + static_cast<std::int32_t>(m.size.height) * 5 / 100;
  (void)shell.set_position(label, {x, y});
}

// The start-up status the driver's setup settles and `get_startup_status` answers.
StartupState& startup_state() {
  static StartupState state;
  return state;
}

Status setup(Shell& shell) {
  LOGGER().log("INFO", "开始初始化应用...");
  auto dir = shell.app_data_dir();
  std::error_code ec;
  bool writable = dir && std::filesystem::create_directories(*dir, ec) | std::filesystem::exists(*dir, ec);
  if (writable) {
    auto probe = *dir / ".probe";
    FILE* f = std::fopen(probe.c_str(), "w");
    writable = f != nullptr;
    if (f) std::fclose(f);
    std::filesystem::remove(probe, ec);
  }
  if (!writable) {
    auto info = StartupErrorInfo::new_(ErrorCode::DatabaseInitFailed, "数据库初始化失败。请确认应用数据目录可写后重试。",
                                       "data folder not writable");
    LOGGER().log("ERROR", "应用核心服务初始化失败: " + info.display());
    startup_state().set_failed(info);
    (void)shell.show("main");
    (void)shell.set_focus("main");
    return {};
  }
  startup_state().set_ready();
  LOGGER().log("INFO", "应用初始化完成");
  place_top_center(shell, "main");
  (void)shell.show("main");
  (void)shell.set_focus("main");
  return {};
}

// Page files from a folder (the driver's own test pages), compressed as the build would store them.
std::vector<StoredPageFile> load_pages(const std::filesystem::path& root) {
  static std::vector<std::string> paths;
  static std::vector<std::vector<unsigned char>> blobs;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  paths.reserve(files.size());
  blobs.reserve(files.size());
  std::vector<StoredPageFile> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> compressed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = compressed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, compressed.data());
    compressed.resize(size);
    paths.push_back("/" + std::filesystem::relative(file, root).generic_string());
    blobs.push_back(std::move(compressed));
    out.push_back(StoredPageFile{paths.back(), blobs.back(), {}});
  }
  return out;
}

// The windows whose test page reported "done" in this process image (main thread only).
std::vector<std::string>& done_windows() {
  static std::vector<std::string> labels;
  return labels;
}

bool dispatch(Shell& shell, CommandCall call) {
  if (call.name == "report") {
    // One line per check of a test page: "REPORT <window> <name> ok|FAIL <detail>".
    auto args = parse_ojson(call.args_json).value_or(ojson::object());
    std::cout << "REPORT " << call.window_label << " " << args.value("name", "?") << " "
              << (args.value("ok", false) ? "ok" : "FAIL") << " " << args.value("detail", "") << std::endl;
    if (args.value("name", "") == "done") done_windows().push_back(call.window_label);
    call.responder->resolve(nullptr);
    return true;
  }
  if (call.name == "done_windows") {
    call.responder->resolve(ojson(done_windows()));
    return true;
  }
  if (call.name == "get_startup_status") {
    call.responder->resolve(startup_state().status().to_json());
    return true;
  }
  if (call.name == "boot_count") {
    // Counts the starts of this process image in the data folder (a restart keeps the pid).
    auto dir = shell.app_data_dir();
    int count = 0;
    if (dir) {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
      std::ifstream in(*dir / "boots");
      in >> count;
      ++count;
      std::ofstream(*dir / "boots") << count;
    }
    call.responder->resolve(ojson(count));
    return true;
  }
  if (call.name == "echo") {
    call.responder->resolve(parse_ojson(call.args_json).value_or(ojson(nullptr)));
    return true;
  }
  if (call.name == "whoami") {
    call.responder->resolve(ojson(call.window_label));
    return true;
  }
  if (call.name == "show_window") {
    // Shows and focuses another window, as the program's own "open window" commands do.
    auto args = parse_ojson(call.args_json).value_or(ojson::object());
    const std::string label = args.value("label", "");
    auto shown = shell.show(label);
    if (shown) shown = shell.set_focus(label);
    if (shown) call.responder->resolve(nullptr);
    else call.responder->reject(ojson(shown.error()));
    return true;
  }
  if (call.name == "gate_open") {
    // Whether the file named by $TERVIA_TEST_GATE exists: a script holds a page until it creates it.
    const char* gate = std::getenv("TERVIA_TEST_GATE");
    std::error_code ec;
    call.responder->resolve(ojson(gate && *gate && std::filesystem::exists(gate, ec)));
    return true;
  }
  if (call.name == "fail_plain") {
    call.responder->reject(ojson("plain failure"));
    return true;
  }
  if (call.name == "emit_test") {
    auto args = parse_ojson(call.args_json).value_or(ojson::object());
    (void)shell.emit(args.value("event", "test-event"), args.value("payload", ojson(nullptr)));
    call.responder->resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  LOGGER().log("INFO", "应用启动中...");
  // --pages DIR serves the test pages of DIR instead of the program's own.
  std::shared_ptr<const PageFileStore> store;
  if (argc == 3 && std::strcmp(argv[1], "--pages") == 0) {
    static std::vector<StoredPageFile> files = load_pages(argv[2]);
    store = std::make_shared<const PageFileStore>(files);
  } else {
    store = std::make_shared<const PageFileStore>(stored_page_files());
  }
  Expected<AppContext, std::string> context = unexpected(std::string("not built"));
  auto built = run_on_stack_thread(8 * 1024 * 1024, [&] { context = build_app_context(store); });
  if (!built && built.error().kind == StackThreadFailure::CannotCreate) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    return 1;
  }
  if (!built) context = unexpected(built.error().text);
  if (!context) {
    std::cerr << "generated application context failed during creation: " << context.error() << std::endl;
    return 101;
  }
  auto shell = make_gtk_shell(*context);
  Hooks hooks;
  hooks.setup = setup;
  hooks.window_event = [](Shell&, std::string_view label, WindowEventKind kind) {
    // Focus changes as the application sees them: "WINDOW <label> focused|unfocused".
    if (kind == WindowEventKind::Focused || kind == WindowEventKind::Unfocused)
      std::cout << "WINDOW " << label << (kind == WindowEventKind::Focused ? " focused" : " unfocused") << std::endl;
    return kind == WindowEventKind::CloseRequested;
  };
  hooks.second_instance = [](Shell& s) {
    (void)s.show("main");
    (void)s.set_focus("main");
  };
  hooks.dispatch = dispatch;
  return shell->run(std::move(hooks));
}
