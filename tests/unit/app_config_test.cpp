/*
 * Pins the values of the built application context: windows, content security policy, updater
 * endpoint, command permissions and the opener's accepted addresses. Tests that need a context
 * build their own through one helper, so they share no state; the remaining ones call the glob
 * matcher, the configuration parser and the default icon directly. Many expectations are exact
 * strings or counts, so a deliberate configuration change needs a matching edit here.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tervia::shell;

namespace {

// EXPECT is used because gtest's ASSERT macros only work in functions returning void; the
// builder's error text is added to the failure message.
AppContext context() {
  auto ctx = build_app_context(std::make_shared<const PageFileStore>(stored_page_files()));
  EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
  return std::move(*ctx);
}

TEST(AppConfig, ProductAndWindows) {
  auto ctx = context();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "tervia-translator");
  EXPECT_EQ(c.version, "1.4.1");
  EXPECT_EQ(c.identifier, "com.pelnor.tervia-translator");
  EXPECT_EQ(ctx.package.version.to_string(), "1.4.1");
  EXPECT_EQ(c.frontend_dist, "../dist");
  // An ASSERT, because the loop below indexes six windows.
  ASSERT_EQ(c.windows.size(), 6u);
  struct Row {
    const char* label;
    const char* title;
    double w, h;
    std::optional<double> min_w, min_h;
    bool maximizable, minimizable, decorations, transparent, on_top;
  };
  // Rows are compared by index, so they must stand in the configuration's window order. The label
  // also gives the expected address: "main" must load "index.html#/main". A `nullopt` minimum
  // expects the window to have none, not zero.
  const Row rows[] = {
      {"main", "Tervia Translator", 600, 400, 400, 200, false, false, false, true, true},
      {"settings", "Settings", 800, 800, std::nullopt, std::nullopt, true, false, true, false, false},
      {"history", "历史", 900, 600, std::nullopt, 160, true, true, true, false, false},
      {"logs", "应用日志", 900, 600, std::nullopt, 160, true, true, true, false, false},
      {"about", "关于", 420, 360, std::nullopt, 160, true, true, true, false, false},
      {"permissions", "权限助手", 760, 700, std::nullopt, 160, true, true, true, false, false},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& w = c.windows[i];
    const auto& r = rows[i];
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, std::string("index.html#/") + r.label);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.w);
    EXPECT_EQ(w.height, r.h);
    EXPECT_EQ(w.min_width, r.min_w) << r.label;
    EXPECT_EQ(w.min_height, r.min_h) << r.label;
    EXPECT_EQ(w.maximizable, r.maximizable) << r.label;
    EXPECT_EQ(w.minimizable, r.minimizable) << r.label;
    EXPECT_EQ(w.decorations, r.decorations) << r.label;
    EXPECT_EQ(w.transparent, r.transparent) << r.label;
    EXPECT_EQ(w.always_on_top, r.on_top) << r.label;
    // From here on the expected values are the same for all six windows, so they are not part of
    // the rows.
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.focus);
    EXPECT_TRUE(w.closable);
    EXPECT_TRUE(w.shadow);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.theme.has_value());
  }
}

TEST(AppConfig, ContentSecurityPolicy) {
  auto ctx = context();
  // Compared as one string, so the order of the directives and their spacing count too.
  EXPECT_EQ(ctx.config.csp_text(),
            "default-src 'self' customprotocol: asset:; connect-src ipc: http://ipc.localhost; "
            "img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; media-src 'self' data: blob:");
}

TEST(AppConfig, UpdaterEndpoint) {
  auto ctx = context();
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  const auto& e = ctx.config.updater.endpoints[0];
  // `rfind` with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(e.rfind("https://", 0), 0u);
  // The placeholders must still be in the configured address, not yet replaced by values.
  EXPECT_NE(e.find("/translator/update/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
}

TEST(AppConfig, PermissionGrants) {
  auto ctx = context();
  const auto& p = ctx.permissions;
  // The exact count makes a command added to or dropped from the table show up even if no check
  // below names it.
  EXPECT_EQ(p.command_count(), 74u);
  using V = WindowPermissionTable::Verdict;
  for (const char* w : {"main", "settings", "history", "logs", "about", "permissions"}) {
    EXPECT_EQ(p.check("plugin:event|listen", w), V::Allowed) << w;
    EXPECT_EQ(p.check("plugin:event|unlisten", w), V::Allowed) << w;
    EXPECT_EQ(p.check("plugin:window|start_dragging", w), V::Allowed) << w;
    EXPECT_EQ(p.check("plugin:opener|open_url", w), V::Allowed) << w;
    // Only these two windows may restart or exit the process or drive the updater; the other four
    // must be refused the same commands.
    const bool privileged = std::string(w) == "main" || std::string(w) == "about";
    for (const char* c : {"plugin:process|restart", "plugin:process|exit", "plugin:updater|check",
                          "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install"}) {
      EXPECT_EQ(p.check(c, w), privileged ? V::Allowed : V::NotAllowed) << c << " " << w;
    }
    // Nothing may set window properties, read the clipboard or create windows through the shell.
    for (const char* c : {"plugin:window|set_size", "plugin:clipboard|read_text", "plugin:webview|create_webview_window",
                          "plugin:menu|new", "plugin:image|new"}) {
      EXPECT_EQ(p.check(c, w), V::NotAllowed) << c;
    }
  }
  // An unknown label is refused even a command that all six windows hold.
  EXPECT_EQ(p.check("plugin:event|listen", "stranger"), V::NotAllowed);
  // The vector comparison depends on order: "about" has to come before "main".
  EXPECT_EQ(p.windows_of("plugin:process|restart"), (std::vector<std::string>{"about", "main"}));
}

TEST(AppConfig, OpenerScope) {
  auto ctx = context();
  const auto& p = ctx.permissions;
  // The upper-case address shows that letter case in the scheme and host does not matter.
  for (const char* ok : {"https://example.com/x", "http://example.com", "mailto:a@b.c", "tel:+123", "HTTPS://EXAMPLE.COM"}) {
    EXPECT_TRUE(p.opener_allows(ok)) << ok;
  }
  // Besides other schemes, this covers near misses: a single slash after "https:", an empty
  // string, and an allowed address with a character in front of it.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "tervia://localhost/index.html",
                          "https:/x", "", "-https://x"}) {
    EXPECT_FALSE(p.opener_allows(bad)) << bad;
  }
}

TEST(AppConfig, GlobMatch) {
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  // A star also matches nothing at all.
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  // The pattern has to cover the whole text: "a*c" can reach the "c" of "abcd", but the "d" is
  // left over.
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
}

TEST(AppConfig, ParseFailures) {
  EXPECT_FALSE(parse_app_configuration("not json"));
  // Valid JSON, so this fails on its content and not on its syntax.
  EXPECT_FALSE(parse_app_configuration("{}"));
  std::string text(embedded_app_config_json());
  auto pos = text.find("http://localhost:1420/");
  ASSERT_NE(pos, std::string::npos);
  // 22 is the length of the address searched for. Only characters inside a JSON string change, so
  // the text still parses as JSON and the unclosed bracket makes the address itself invalid.
  text.replace(pos, 22, "http://[bad");
  auto r = parse_app_configuration(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("development address"), std::string::npos);
}

TEST(AppConfig, DefaultIcon) {
  auto icon = default_window_icon();
  // 32 x 32 pixels of four bytes each; the size is asserted first because the lookups below index
  // into the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Points at a pixel's red byte, with green, blue and alpha at 1 to 3. Rows are stored one after
  // another: (16, 2) starts at byte (2 * 32 + 16) * 4 = 320.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);        // rounded corner: transparent
  EXPECT_EQ(px(16, 2)[3], 255);     // inside the square
  EXPECT_LT(px(16, 2)[2], 100);     // navy
  EXPECT_GT(px(16, 16)[0], 200);    // golden sparkle in the middle
  EXPECT_GT(px(7, 7)[2], 200);      // blue bracket top left
  EXPECT_GT(px(24, 24)[1], 180);    // cyan bracket bottom right
}

}  // namespace
