// The bounded read of the X CLIPBOARD selection against a real owner on a private Xvfb server: plain and
// incremental transfers, the bound (nothing is read past it, the owner keeps the selection and its text).
#include "platform/x11_selection.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "support/x11_clipboard_owner.hpp"
#include "support/xvfb_server.hpp"

using namespace tervia;
using tervia::testing::X11ClipboardOwner;

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::size_t kBound = 404'096;

std::string text_of(std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; out.size() < bytes; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

struct ClipboardSelection : ::testing::Test {
  tervia::testing::XvfbServer xvfb;
  void SetUp() override { ASSERT_TRUE(xvfb.ok()); }
  Expected<std::optional<platform::SelectionText>, std::string> read(std::size_t max_bytes = kBound) {
    return platform::read_clipboard_selection(xvfb.display(), max_bytes, kTimeout);
  }
};

}  // namespace

TEST_F(ClipboardSelection, NoOwnerMeansNoText) {
  auto got = read();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
}

TEST_F(ClipboardSelection, ReadsTextWithinTheBoundWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t chunk;
  } cases[] = {
      {"plain", "  Hello, 世界  ", 1 << 20},
      {"a NUL inside", std::string("first\0second", 12), 1 << 20},
      {"incremental, pieces of 4 KiB", text_of(kBound), 4096},
      {"incremental, one byte past a piece", text_of(4097), 4096},
  };
  for (const auto& c : cases) {
    X11ClipboardOwner owner(xvfb.display(), c.text, c.chunk);
    ASSERT_TRUE(owner.ok()) << c.what;
    auto got = read();
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    ASSERT_TRUE(*got) << c.what;
    EXPECT_FALSE((*got)->over_limit) << c.what;
    EXPECT_EQ((*got)->bytes, c.text) << c.what;
  }
}

TEST_F(ClipboardSelection, StopsAtTheBoundAndLeavesTheClipboardAsItWas) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t chunk;
    long long announced;
    std::size_t most_sent;  // what the owner may have written before the reader stopped
  } cases[] = {
      // A plain reply is fetched only up to the bound (the owner writes it whole into the property).
      {"plain", 8 << 20, 16 << 20, -1, 8 << 20},
      // An incremental transfer that announces its size is not started.
      {"incremental, size announced", 16 << 20, 64 << 10, -1, 0},
      // One that announces nothing is followed piece by piece and left one piece past the bound.
      {"incremental, size not announced", 16 << 20, 64 << 10, 0, kBound + (64 << 10)},
  };
  for (const auto& c : cases) {
    const std::string text = text_of(c.size);
    X11ClipboardOwner owner(xvfb.display(), text, c.chunk, c.announced);
    ASSERT_TRUE(owner.ok()) << c.what;
    auto got = read();
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    ASSERT_TRUE(*got) << c.what;
    EXPECT_TRUE((*got)->over_limit) << c.what;
    EXPECT_TRUE((*got)->bytes.empty()) << c.what;
    EXPECT_LE(owner.bytes_sent(), c.most_sent) << c.what;
    // The owner still holds the selection and hands its whole text to the next reader.
    EXPECT_TRUE(owner.owns()) << c.what;
    auto again = read(text.size());
    ASSERT_TRUE(again) << c.what << ": " << again.error();
    ASSERT_TRUE(*again) << c.what;
    EXPECT_FALSE((*again)->over_limit) << c.what;
    EXPECT_EQ((*again)->bytes.size(), text.size()) << c.what;
    EXPECT_TRUE((*again)->bytes == text) << c.what;
  }
}

TEST_F(ClipboardSelection, AnOwnerThatNeverAnswersEndsTheReadAtItsDeadline) {
  // A client that takes the selection and never reads its events.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), &screen);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, 0, window, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
  std::free(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  std::free(atom);
  auto got = platform::read_clipboard_selection(xvfb.display(), kBound, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "剪贴板没有及时应答");
  xcb_disconnect(c);
}
