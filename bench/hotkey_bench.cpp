// The keyboard listener's costs: the detector callback that sits in the path of every key event of the
// desktop, and the time from an XTEST key press to the callback through a private Xvfb server.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

}  // namespace
