// Parts of the GTK shell against a real GLib main context and real GTK widgets on a private Xvfb: the
// main-thread post and call, the tray menu's items and glyph, the window icon.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "services/desktop/tray.hpp"
#include "services/logger.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/main_thread.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

using namespace tervia;
using namespace tervia::shell;
using namespace tervia::shell::gtk;
using namespace std::chrono_literals;

namespace {

int error_lines(std::string_view text) {
  int n = 0;
  for (const auto& e : LOGGER().get_logs())
    if (e.level == "ERROR" && e.message.find(text) != std::string::npos) ++n;
  return n;
}

void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The main context is made, with its wake-up, on this thread before another thread posts to it, as GTK
// does in the program before any thread starts.
class MainThread : public ::testing::Test {
 protected:
  void SetUp() override { run_pending(); }
};

// GTK on a display of the test program's own, kept for the whole run: GTK stays bound to the display it
// opened first.
class GtkOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    static tervia::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

}  // namespace

// --- the main thread ------------------------------------------------------------------------------

TEST_F(MainThread, ACallThatTheMainThreadNeverTakesUpEndsWithAnErrorAndNeverRuns) {
  LOGGER().clear();
  // This thread plays the main thread, blocked elsewhere: it does not run its loop while the call waits.
  const auto main_id = std::this_thread::get_id();
  struct Shared {
    std::atomic<bool> ran{false};
    std::promise<std::string> answer;
  };
  auto shared = std::make_shared<Shared>();
  auto answer = shared->answer.get_future();
  std::thread([shared, main_id] {
    Status status = call_on_main(main_id, [shared]() -> Status {
      shared->ran = true;
      return {};
    }, 200ms);
    shared->answer.set_value(status ? "ok" : status.error());
  }).detach();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the caller waited for ever";
  EXPECT_EQ(answer.get(), "the main thread did not answer within 200 ms");
  EXPECT_EQ(error_lines("the main thread did not answer within 200 ms"), 1);
  // The withdrawn call stays withdrawn once the loop runs again: its captures are gone by then.
  run_pending();
  EXPECT_FALSE(shared->ran.load());
}

TEST_F(MainThread, ACallTakenUpInTimeIsAwaitedToItsEnd) {
  const auto main_id = std::this_thread::get_id();
  auto answer = std::async(std::launch::async, [main_id] {
    // Taken up at once, it runs past the caller's wait: the caller still gets its answer.
    return call_on_main(main_id, []() -> Result<int> {
      std::this_thread::sleep_for(1500ms);
      return 42;
    }, 1s);
  });
  while (answer.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  auto value = answer.get();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, 42);
}

TEST_F(MainThread, CallsFromTheMainThreadRunDirectly) {
  bool ran = false;
  auto status = call_on_main(std::this_thread::get_id(), [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_TRUE(status);
  EXPECT_TRUE(ran);
}

TEST_F(MainThread, PostedWorkThatThrowsIsLoggedAndTheLoopGoesOn) {
  LOGGER().clear();
  std::vector<int> order;
  post_main([&] { order.push_back(1); });
  post_main([] { throw std::runtime_error("window vanished"); });
  post_main([] { throw 5; });
  post_main([&] { order.push_back(2); });
  run_pending();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(error_lines("主线程任务异常: window vanished"), 1);
  EXPECT_EQ(error_lines("主线程任务异常: 未知异常"), 1);
}

TEST_F(MainThread, AnExceptionInACallReachesTheCaller) {
  const auto main_id = std::this_thread::get_id();
  auto answer = std::async(std::launch::async, [main_id]() -> std::string {
    try {
      (void)call_on_main(main_id, []() -> Status { throw std::runtime_error("inside"); });
      return "no exception";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  });
  while (answer.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(answer.get(), "inside");
}

// --- the tray menu --------------------------------------------------------------------------------

TEST_F(GtkOnXvfb, ItemsOfAReplacedMenuStillKnowTheirIds) {
  tervia::testing::FakeShell fake;
  Tray tray;
  tray.shell = &fake;
  std::vector<std::string> clicked;
  tray.on_menu = [&](Shell&, std::string_view id) { clicked.emplace_back(id); };

  rebuild_tray_menu(tray, {{"show", "打开翻译窗口"}, {"settings-and-more", "打开设置"}});
  GtkWidget* old_menu = GTK_WIDGET(g_object_ref_sink(tray.menu));
  GList* items = gtk_container_get_children(GTK_CONTAINER(old_menu));
  ASSERT_EQ(g_list_length(items), 2u);
  GtkWidget* old_item = GTK_WIDGET(g_list_nth_data(items, 1));
  g_list_free(items);

  // The menu is replaced (the language changed) while the old one is still up; then its item is clicked.
  rebuild_tray_menu(tray, {{"show", "Open"}, {"quit", "Quit"}});
  GtkWidget* new_menu = GTK_WIDGET(g_object_ref_sink(tray.menu));
  gtk_menu_item_activate(GTK_MENU_ITEM(old_item));
  EXPECT_EQ(clicked, (std::vector<std::string>{"settings-and-more"}));

  // A handler that replaces the menu from inside the click still sees its own id.
  clicked.clear();
  std::vector<GtkWidget*> replaced;
  tray.on_menu = [&](Shell&, std::string_view id) {
    rebuild_tray_menu(tray, {{"about", "About"}});
    replaced.push_back(GTK_WIDGET(g_object_ref_sink(tray.menu)));
    clicked.emplace_back(id);
  };
  items = gtk_container_get_children(GTK_CONTAINER(new_menu));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
  g_list_free(items);
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit"}));

  for (GtkWidget* m : replaced) g_object_unref(m);
  g_object_unref(new_menu);
  g_object_unref(old_menu);
}

// --- the tray glyph -------------------------------------------------------------------------------

namespace {

// The colour of the most opaque pixel, and how many pixels show at all.
struct Ink {
  int r = 0, g = 0, b = 0, alpha = 0, shown = 0;
};
Ink ink_of(GdkPixbuf* pixbuf) {
  Ink ink;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[3] > 0) ++ink.shown;
      if (p[3] > ink.alpha) ink = {p[0], p[1], p[2], p[3], ink.shown};
    }
  }
  return ink;
}

}  // namespace

TEST_F(GtkOnXvfb, TheTrayGlyphIsASymbolicIconDrawnInTheThemesShade) {
  tervia::test::TempDir dir;
  const std::string folder = (dir / "icons").string();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(tray_icon_png().data(), static_cast<gssize>(tray_icon_png().size()), nullptr);
  GdkPixbuf* original = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_NE(original, nullptr);
  const int glyph_pixels = ink_of(original).shown;
  g_object_unref(original);

  struct Case {
    bool light;
    int shade[3];
  };
  for (const Case c : {Case{true, {255, 255, 255}}, Case{false, {0x2e, 0x34, 0x36}}}) {
    SCOPED_TRACE(c.light ? "light" : "dark");
    auto name = write_symbolic_icon(tray_icon_png(), folder, c.light ? "light" : "dark", c.light);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, std::string(c.light ? "light" : "dark") + "-symbolic");
    // Found through the folder as an icon theme path, as a panel finds it, and taken for a symbolic icon.
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, folder.c_str());
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name->c_str(), 44, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
    // Drawn as it is: the shade, with the glyph's shape.
    GdkPixbuf* plain = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(plain, nullptr);
    const Ink drawn = ink_of(plain);
    EXPECT_EQ((std::array{drawn.r, drawn.g, drawn.b}), (std::array{c.shade[0], c.shade[1], c.shade[2]}));
    EXPECT_NEAR(drawn.shown, glyph_pixels, glyph_pixels / 10);
    // Recoloured by a panel: the panel's colour.
    const GdkRGBA red{1, 0, 0, 1};
    GdkPixbuf* recoloured = gtk_icon_info_load_symbolic(info, &red, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(recoloured, nullptr);
    const Ink panel = ink_of(recoloured);
    EXPECT_EQ((std::array{panel.r, panel.g, panel.b}), (std::array{255, 0, 0}));
    g_object_unref(recoloured);
    g_object_unref(plain);
    g_object_unref(info);
    g_object_unref(theme);
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// --- the window icon ------------------------------------------------------------------------------

TEST(WindowIconPixbuf, ThePixbufAloneHoldsThePixels) {
  WindowIcon icon;
  icon.width = 2;
  icon.height = 2;
  icon.rgba.assign(16, 0x7f);
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  GBytes* pixels = gdk_pixbuf_read_pixel_bytes(pixbuf);
  g_object_unref(pixbuf);
  // With ours the last reference, the data is handed over rather than copied: nobody else kept it.
  const void* before = g_bytes_get_data(pixels, nullptr);
  gsize size = 0;
  void* data = g_bytes_unref_to_data(pixels, &size);
  EXPECT_EQ(data, before) << "the pixels are still held elsewhere (leaked)";
  EXPECT_EQ(size, 16u);
  g_free(data);
}
