// The keyboard listener's costs: the detector callback that sits in the path of every key event of the
// desktop, the time from an XTEST key press to the callback through a private Xvfb server, and (run by
// bench/hotkey_summon.sh against the real program) the time from the second Ctrl+C to the main window and
// to its translation painted.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_keys.hpp"
#include "services/hotkey/key_handler.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace tervia::hotkey;

void BM_HandleKeyEventOrdinaryKey(benchmark::State& state) {
  KeyCallbackContext context;
  context.event_counter = nullptr;  // the counter's every-100th line would write to the terminal
  const KeyEvent event = key_down(kKeyOther);
  for (auto _ : state) benchmark::DoNotOptimize(handle_key_event(context, event));
}
BENCHMARK(BM_HandleKeyEventOrdinaryKey);

void BM_HandleKeyEventModifierChange(benchmark::State& state) {
  KeyCallbackContext context;
  context.event_counter = nullptr;
  const KeyEvent down = flags_changed(kFlagCommand), up = flags_changed(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle_key_event(context, down));
    benchmark::DoNotOptimize(handle_key_event(context, up));
  }
}
BENCHMARK(BM_HandleKeyEventModifierChange);

// XTEST press of one key (then its release) until the source has handed the press to its callback.
void BM_X11PressToCallback(benchmark::State& state) {
  tervia::testing::XvfbServer xvfb;
  auto source = tervia::platform::X11KeySource::open(xvfb.display());
  if (!xvfb.ok() || !source) {
    state.SkipWithError("no Xvfb");
    return;
  }
  (*source)->enable();
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t presses = 0;
  std::thread runner([&] {
    (*source)->run([&](const KeyEvent& e) {
      if (e.type == kEventKeyDown) {
        std::lock_guard lock(mutex);
        ++presses;
        cv.notify_all();
      }
      return e;
    });
  });

  xcb_connection_t* conn = xcb_connect(xvfb.display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  constexpr std::uint8_t kKeycodeZ = 52;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    xcb_test_fake_input(conn, XCB_KEY_PRESS, kKeycodeZ, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(conn);
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return presses > expected; });
      expected = presses;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    xcb_test_fake_input(conn, XCB_KEY_RELEASE, kKeycodeZ, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(conn);
  }
  xcb_disconnect(conn);
  (*source)->shutdown();
  runner.join();
}
BENCHMARK(BM_X11PressToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The real program's double copy, driven from outside: main hidden, Ctrl held, C, 150 ms, C; the time from
// the second C to main's MapNotify, and to the "main-show" line in the program's output (after the 50 ms
// wait). Needs DISPLAY, TERVIA_BENCH_MAIN_WINDOW (main's window id) and TERVIA_BENCH_APP_OUT (the program's
// standard output); bench/hotkey_summon.sh sets them up.
class SummonDriver {
 public:
  SummonDriver(xcb_window_t main, std::string out) : main_(main), out_(std::move(out)) {
    conn_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    protocols_ = atom("WM_PROTOCOLS");
    delete_ = atom("WM_DELETE_WINDOW");
    control_ = keycode(0xffe3);  // Control_L
    c_ = keycode(0x63);
    xcb_flush(conn_);
  }
  ~SummonDriver() { xcb_disconnect(conn_); }
  bool ok() const { return !xcb_connection_has_error(conn_) && control_ && c_; }

  bool mapped() {
    auto* reply = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, main_), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
  }

  // A close request, as a close button sends it: the program hides main.
  bool hide() {
    if (!mapped()) return true;
    xcb_client_message_event_t msg{};
    msg.response_type = XCB_CLIENT_MESSAGE;
    msg.format = 32;
    msg.window = main_;
    msg.type = protocols_;
    msg.data.data32[0] = delete_;
    msg.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, main_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
    xcb_flush(conn_);
    return wait_for(XCB_UNMAP_NOTIFY);
  }

  void key(bool press, xcb_keycode_t code) {
    xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_flush(conn_);
  }

  // Milliseconds from the second press to main mapped and to the next "main-show" line; negative on timeout.
  std::pair<double, double> double_copy() {
    const std::size_t shows = count_show_lines();
    key(true, control_);
    key(true, c_);
    key(false, c_);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    key(true, c_);
    const bool appeared = wait_for(XCB_MAP_NOTIFY);
    const auto shown_at = std::chrono::steady_clock::now();
    key(false, c_);
    key(false, control_);
    const auto deadline = start + std::chrono::seconds(10);
    while (count_show_lines() <= shows && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto sent_at = std::chrono::steady_clock::now();
    const auto ms = [&](auto t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    return {appeared ? ms(shown_at) : -1.0, sent_at < deadline ? ms(sent_at) : -1.0};
  }

  // A digest of the pixels where the result shows its first line of translated text (window coordinates
  // at the configured width of 600); 0 when the window cannot be read.
  std::uint64_t result_line_digest() {
    auto* reply = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, main_, 30, 324, 540, 30, ~0u), nullptr);
    if (!reply) return 0;
    const std::uint8_t* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
    std::free(reply);
    return h;
  }

  // Milliseconds from the second press until the result shows the line whose digest is `expected`;
  // negative on timeout.
  double double_copy_until_painted(std::uint64_t expected) {
    key(true, control_);
    key(true, c_);
    key(false, c_);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    key(true, c_);
    key(false, c_);
    key(false, control_);
    const auto deadline = start + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (result_line_digest() == expected)
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1.0;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }

  xcb_keycode_t keycode(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    xcb_keycode_t found = 0;
    for (int i = 0; i < count && !found; ++i)
      if (syms[i * reply->keysyms_per_keycode] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    std::free(reply);
    return found;
  }

  // Waits up to 10 s for a map or unmap of main.
  bool wait_for(std::uint8_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(conn_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const std::uint8_t got = e->response_type & 0x7f;
      const bool hit = got == type && (type == XCB_MAP_NOTIFY
                                           ? reinterpret_cast<xcb_map_notify_event_t*>(e)->window == main_
                                           : reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == main_);
      std::free(e);
      if (hit) return true;
    }
    return false;
  }

  std::size_t count_show_lines() const {
    std::ifstream in(out_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find("main-show 事件发送成功", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_window_t main_;
  std::string out_;
  xcb_atom_t protocols_ = 0, delete_ = 0;
  xcb_keycode_t control_ = 0, c_ = 0;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The driver for main's window named by hotkey_summon.sh, or nothing (the benchmark is then skipped).
std::unique_ptr<SummonDriver> open_summon_driver(benchmark::State& state) {
  const char* window = std::getenv("TERVIA_BENCH_MAIN_WINDOW");
  const char* out = std::getenv("TERVIA_BENCH_APP_OUT");
  if (!window || !out) {
    state.SkipWithError("run through bench/hotkey_summon.sh");
    return nullptr;
  }
  auto driver = std::make_unique<SummonDriver>(static_cast<xcb_window_t>(std::strtoul(window, nullptr, 0)), out);
  if (!driver->ok()) {
    state.SkipWithError("no display");
    return nullptr;
  }
  return driver;
}

void BM_SecondCtrlCToMainShown(benchmark::State& state) {
  auto opened = open_summon_driver(state);
  if (!opened) return;
  SummonDriver& driver = *opened;
  std::vector<double> mapped, sent;
  for (auto _ : state) {
    if (!driver.hide()) {
      state.SkipWithError("main was not hidden");
      return;
    }
    const auto [map_ms, show_ms] = driver.double_copy();
    if (map_ms < 0 || show_ms < 0) {
      state.SkipWithError("main did not come up");
      return;
    }
    mapped.push_back(map_ms);
    sent.push_back(show_ms);
    state.SetIterationTime(map_ms / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the next first press is clearly a new one
  }
  state.counters["mapped_p50_ms"] = percentile(mapped, 0.50);
  state.counters["mapped_p95_ms"] = percentile(mapped, 0.95);
  state.counters["main_show_p50_ms"] = percentile(sent, 0.50);
  state.counters["main_show_p95_ms"] = percentile(sent, 0.95);
}
BENCHMARK(BM_SecondCtrlCToMainShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Summon to translated: from the second C to the translation of the copied text painted in the main
// window's result (the provider answers at once; the 50 ms wait before "main-show" is included). Two texts
// take turns on the clipboard, so every summon has to paint a new translation; each translation's settled
// look is learnt once before the timed runs.
void set_clipboard(const char* text) {
  const std::string command = std::string("printf '%s' '") + text + "' | xclip -selection clipboard";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "xclip failed\n");
}

void BM_SecondCtrlCToTranslationPainted(benchmark::State& state) {
  auto opened = open_summon_driver(state);
  if (!opened) return;
  SummonDriver& driver = *opened;
  const char* texts[2] = {"A sentence to translate.", "Quite another line of text, longer than the first one."};
  std::uint64_t settled[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    set_clipboard(texts[k]);
    if (!driver.hide() || driver.double_copy().first < 0) {
      state.SkipWithError("main did not come up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    settled[k] = driver.result_line_digest();
  }
  if (settled[0] == settled[1] || !settled[0]) {
    state.SkipWithError("the two translations look the same in the result");
    return;
  }
  std::vector<double> painted;
  int turn = 0;
  for (auto _ : state) {
    set_clipboard(texts[turn]);
    if (!driver.hide()) {
      state.SkipWithError("main was not hidden");
      return;
    }
    const double ms = driver.double_copy_until_painted(settled[turn]);
    if (ms < 0) {
      state.SkipWithError("the translation was not painted");
      return;
    }
    painted.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    turn = 1 - turn;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  state.counters["painted_min_ms"] = percentile(painted, 0.0);
  state.counters["painted_p50_ms"] = percentile(painted, 0.50);
  state.counters["painted_p95_ms"] = percentile(painted, 0.95);
  state.counters["painted_max_ms"] = percentile(painted, 1.0);
}
BENCHMARK(BM_SecondCtrlCToTranslationPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
