/*
 * Feeds single key events to handle_key_event and checks what it returns, which tasks it starts
 * and what it logs, with no display server or listener thread. Detector supplies the context with
 * a hand-driven clock and counting callbacks, so gaps between presses are exact and results can be
 * read as soon as send() returns. The detector learns modifiers only from flags-changed events, so
 * a test calls flags() before the press() it should affect. Log lines come from the shared logger,
 * which the fixture clears before each test.
 */
#include "services/hotkey/key_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/logger.hpp"

using namespace tervia;
using namespace tervia::hotkey;
using namespace std::chrono_literals;

namespace {

// A detector with a hand-driven clock that records the tasks it starts.
struct Detector {
  // Stands still unless advance() is called, so presses without it are 0 ns apart.
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
  int double_copies = 0;
  int option_spaces = 0;
  KeyCallbackContext context;

  // The callbacks capture this, so a Detector must stay where it was built: a copy's callbacks
  // would still use the clock and counters of the original.
  Detector() {
    context.now = [this] { return clock; };
    context.start_double_copy = [this] { ++double_copies; };
    context.start_option_space = [this] { ++option_spaces; };
  }

  // Returns the event as it is passed on: unchanged, or with type kEventNull when it is swallowed.
  KeyEvent send(KeyEvent event) { return handle_key_event(context, event); }
  // f is the whole set of modifiers now held, not a change to it: flags(0) releases all of them,
  // and flags(kFlagOption) also lets go of Command.
  void flags(std::uint64_t f) { send(flags_changed(f)); }
  KeyEvent press(std::uint16_t code) { return send(key_down(code)); }
  void advance(std::chrono::nanoseconds d) { clock += d; }
};

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& e : LOGGER().get_logs()) out.push_back(e.message);
  return out;
}

class HotkeyDetector : public testing::Test {
 protected:
  void SetUp() override {
    // gtest allows one stdout capture at a time, so each start needs the matching end in TearDown.
    testing::internal::CaptureStdout();
    LOGGER().clear();
  }
  void TearDown() override { testing::internal::GetCapturedStdout(); }
  Detector d;
};

}  // namespace

TEST_F(HotkeyDetector, DoubleCopyWindowIsInclusiveOf450ms) {
  struct Case {
    std::chrono::nanoseconds gap;
    int doubles;
  };
  // 450 ms still counts and one nanosecond more does not, so the comparison must use the full gap:
  // cut to whole milliseconds, both would be 450.
  const Case cases[] = {
      {0ns, 1}, {1ms, 1}, {449ms, 1}, {450ms, 1}, {450ms + 1ns, 0}, {999ms, 0}, {1s, 0}, {1s + 100ms, 0}, {5s, 0},
  };
  for (const auto& c : cases) {
    // A new detector for each case keeps a press left pending by one gap from pairing in the next.
    Detector det;
    det.flags(kFlagCommand);
    det.press(kKeyC);
    det.advance(c.gap);
    det.press(kKeyC);
    EXPECT_EQ(det.double_copies, c.doubles) << c.gap.count() << " ns";
  }
}

TEST_F(HotkeyDetector, LogsTheDetectionLinesAndElapsedMilliseconds) {
  d.flags(kFlagCommand);
  d.press(kKeyC);
  // The elapsed time is cut, not rounded: 123.999999 ms is logged as 123.
  d.advance(123'999'999ns);
  d.press(kKeyC);
  EXPECT_EQ(messages(), (std::vector<std::string>{"收到第一个键盘事件，回调函数正常工作", "检测到第一次 Ctrl+C",
                                                 "距离上次 Ctrl+C 时间: 123ms", "检测到双击 Ctrl+C！触发悬浮翻译..."}));
  LOGGER().clear();
  // The pair above used up the pending press, so this one is a first again. After 2500 ms the next
  // press logs its distance and then becomes a new first itself.
  d.press(kKeyC);
  d.advance(2500ms);
  d.press(kKeyC);
  EXPECT_EQ(messages(), (std::vector<std::string>{"检测到第一次 Ctrl+C", "距离上次 Ctrl+C 时间: 2500ms",
                                                 "检测到第一次 Ctrl+C"}));
  EXPECT_EQ(d.double_copies, 1);
}

TEST_F(HotkeyDetector, ThreePressesGiveOneDoubleAndTheThirdIsANewFirst) {
  d.flags(kFlagCommand);
  for (int i = 0; i < 3; ++i) {
    d.press(kKeyC);
    // The clock also moves after the third press, so the fourth comes 100 ms after it, within the
    // window.
    d.advance(100ms);
  }
  EXPECT_EQ(d.double_copies, 1);
  d.press(kKeyC);  // pairs with the third press
  EXPECT_EQ(d.double_copies, 2);
}

TEST_F(HotkeyDetector, ReleasingCommandBetweenPressesClearsThePendingCopy) {
  d.flags(kFlagCommand);
  d.press(kKeyC);
  // No time passes here, so only the release of Command can have dropped the pending press. The
  // next press is then a first and the one after it completes a pair.
  d.flags(0);
  d.flags(kFlagCommand);
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 0);
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 1);

  // Any flags-changed event with Command up clears it, even when nothing it tracks changed.
  d.flags(kFlagCommand);
  d.press(kKeyC);
  d.flags(kFlagCommand | kFlagShift);  // Command still held: kept
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 2);
}

TEST_F(HotkeyDetector, OtherModifiersAndKeysDoNotDisturbTheDoubleCopy) {
  for (std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{kFlagShift}, std::uint64_t{kFlagOption},
                              std::uint64_t{kFlagControl}, std::uint64_t{kFlagAlphaShift}}) {
    Detector det;
    det.flags(kFlagCommand | extra);
    det.press(kKeyC);
    // Another key, Space and the release of C all fall between the two presses and must leave the
    // first one pending. With Option among the modifiers, that Space is even a summons of its own.
    det.press(kKeyOther);
    det.press(kKeySpace);
    det.send(KeyEvent{kEventKeyUp, kKeyC, 0});
    det.press(kKeyC);
    EXPECT_EQ(det.double_copies, 1) << extra;
  }
}

TEST_F(HotkeyDetector, CWithoutCommandCountsForNothing) {
  d.press(kKeyC);  // Command held since before the start: unknown until the next flags-changed event
  d.press(kKeyC);
  d.flags(kFlagOption | kFlagShift | kFlagControl);
  d.press(kKeyC);
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 0);
  // Neither a first press nor a distance may be logged: every such line contains "Ctrl+C".
  for (const auto& m : messages()) EXPECT_EQ(m.find("Ctrl+C"), std::string::npos) << m;
}

TEST_F(HotkeyDetector, TheKeyDownsOwnFlagsAreNeverRead) {
  // Command is set in the key event itself, but no flags-changed event came before it, so the
  // detector takes Command as up. The same holds for Option with Space below.
  d.send(KeyEvent{kEventKeyDown, kKeyC, kFlagCommand});
  d.send(KeyEvent{kEventKeyDown, kKeyC, kFlagCommand});
  EXPECT_EQ(d.double_copies, 0);
  EXPECT_EQ(d.send(KeyEvent{kEventKeyDown, kKeySpace, kFlagOption}).type, kEventKeyDown);
}

TEST_F(HotkeyDetector, CommandCAlwaysPassesOn) {
  d.flags(kFlagCommand);
  EXPECT_EQ(d.press(kKeyC), key_down(kKeyC));
  // Even the press that completes the pair is returned unchanged, so the focused program still
  // gets its copy.
  EXPECT_EQ(d.press(kKeyC), key_down(kKeyC));
  EXPECT_EQ(d.double_copies, 1);
}

TEST_F(HotkeyDetector, OptionSpaceIsSwallowedWithAnyOtherModifier) {
  for (std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{kFlagCommand}, std::uint64_t{kFlagControl},
                              std::uint64_t{kFlagShift}}) {
    Detector det;
    det.flags(kFlagOption | extra);
    const KeyEvent out = det.press(kKeySpace);
    EXPECT_EQ(out.type, kEventNull) << extra;
    EXPECT_EQ(det.option_spaces, 1) << extra;
  }
  // Space without Option passes on untouched, as does any other key with Option.
  d.flags(kFlagCommand);
  EXPECT_EQ(d.press(kKeySpace), key_down(kKeySpace));
  d.flags(kFlagOption);
  EXPECT_EQ(d.press(kKeyOther), key_down(kKeyOther));
  EXPECT_EQ(d.option_spaces, 0);
}

TEST_F(HotkeyDetector, RepeatedOptionSpaceStartsOneTaskPerKeyDown) {
  d.flags(kFlagOption);
  // No key-up comes between these presses, as with a held key that repeats, and each key-down
  // still starts a task.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.press(kKeySpace).type, kEventNull);
  EXPECT_EQ(d.option_spaces, 3);
  EXPECT_EQ(messages().size(), 4u);  // first-event line + three detection lines
  EXPECT_EQ(messages().back(), "检测到 Alt+Space 快捷键！");
}

TEST_F(HotkeyDetector, OptionSpaceThatAnotherProgramOwnsSummonsNothingWhileDoubleCopyGoesOn) {
  bool held = false;
  // The callback reads held at the time of each press, so the later change takes effect without a
  // new context.
  d.context.holds_option_space = [&held] { return held; };
  d.flags(kFlagOption);
  EXPECT_EQ(d.press(kKeySpace), key_down(kKeySpace));  // passed on: the desktop's own shortcut
  EXPECT_EQ(d.option_spaces, 0);
  EXPECT_EQ(messages().back(), "Alt+Space 由桌面环境占用，忽略");
  d.flags(kFlagCommand);
  d.press(kKeyC);
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 1);
  held = true;  // the key was freed and taken
  d.flags(kFlagOption);
  EXPECT_EQ(d.press(kKeySpace).type, kEventNull);
  EXPECT_EQ(d.option_spaces, 1);
}

TEST_F(HotkeyDetector, CounterLinesAtTheFirstAndEveryHundredthEvent) {
  // Events of every type count, even type 77, which no gesture uses. Of 250 events the 1st, 100th
  // and 200th write a line and the last one writes none.
  for (int i = 0; i < 250; ++i) d.send(i % 2 ? key_down(kKeyOther) : KeyEvent{77, 0, 0});
  EXPECT_EQ(messages(), (std::vector<std::string>{"收到第一个键盘事件，回调函数正常工作", "已处理 100 个键盘事件",
                                                 "已处理 200 个键盘事件"}));
}

TEST_F(HotkeyDetector, PoisonedCounterSkipsCountingButDetectionGoesOn) {
  // With the counter unusable the first-event line is missing too, so the first message is already
  // the detection.
  d.context.event_counter->poison_for_test();
  d.flags(kFlagCommand);
  d.press(kKeyC);
  d.press(kKeyC);
  EXPECT_EQ(d.double_copies, 1);
  EXPECT_EQ(messages().front(), "检测到第一次 Ctrl+C");
}

TEST_F(HotkeyDetector, ACounterAtItsMaximumWraps) {
  // UINT64_MAX + 1 wraps to 0, which is logged as a multiple of 100. The first-event line stays
  // out because the count is not 1.
  d.context.event_counter->set(UINT64_MAX);
  d.press(kKeyOther);  // wraps to 0: a multiple of 100
  EXPECT_EQ(d.context.event_counter->get_or(1), 0u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"已处理 0 个键盘事件"}));
}
