// Tray icon through ayatana-appindicator.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/icon_folder.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/xdg_dirs.hpp"
#include "services/logger.hpp"
#include "utils/try.hpp"

namespace tervia::shell::gtk {

bool desktop_theme_is_dark() {
  bool dark = false;
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        dark = g_strcmp0(scheme, "prefer-dark") == 0;
        g_free(scheme);
        g_object_unref(settings);
      }
      g_settings_schema_unref(schema);
    }
  }
  if (GtkSettings* gtk = gtk_settings_get_default(); gtk && !dark) {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    gchar* lower = theme ? g_ascii_strdown(theme, -1) : nullptr;
    dark = prefer_dark || (lower && g_str_has_suffix(lower, "-dark"));
    g_free(lower);
    g_free(theme);
  }
  return dark;
}

Result<std::string> write_symbolic_icon(const std::vector<std::uint8_t>& png, const std::string& dir,
                                        const std::string& name, bool light) {
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (!pixbuf) {
    std::string text = error ? error->message : "cannot decode the tray icon";
    g_clear_error(&error);
    return unexpected(text);
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  // White with the glyph's alpha: as a luminance mask it lets through exactly the glyph.
  const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
  guchar* pixels = gdk_pixbuf_get_pixels(rgba);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      p[0] = p[1] = p[2] = 255;
    }
  }
  gchar* mask_png = nullptr;
  gsize mask_size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(rgba, &mask_png, &mask_size, "png", &error, nullptr);
  g_object_unref(rgba);
  if (!encoded) {
    std::string text = error ? error->message : "cannot encode the tray icon";
    g_clear_error(&error);
    return unexpected(text);
  }
  gchar* mask_base64 = g_base64_encode(reinterpret_cast<const guchar*>(mask_png), mask_size);
  g_free(mask_png);
  // Panels that recolour symbolic icons give the shape their own colour; the others draw this fill.
  const std::string size = "width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"";
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + size +
      " viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) + "\">\n<mask id=\"glyph\"><image " + size +
      " xlink:href=\"data:image/png;base64," + mask_base64 + "\"/></mask>\n<rect " + size + " fill=\"" +
      (light ? "#ffffff" : "#2e3436") + "\" mask=\"url(#glyph)\"/>\n</svg>\n";
  g_free(mask_base64);

  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return unexpected("cannot create " + dir);
  chmod(dir.c_str(), 0700);
  const std::string icon_name = name + "-symbolic";
  const std::string path = dir + "/" + icon_name + ".svg";
  if (!g_file_set_contents(path.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error)) {
    std::string text = error ? error->message : "cannot write the tray icon";
    g_clear_error(&error);
    return unexpected(text);
  }
  return icon_name;
}

namespace {

// An icon every freedesktop theme has, for a tray whose own icon could not be written.
constexpr const char* kThemedTrayIcon = "accessories-dictionary";

// Without a StatusNotifierItem host the indicator falls back to a GtkStatusIcon, whose update scans the
// default icon theme's search path for the indicator's theme folder and reads past the end of that list
// unless it meets the folder first (a fault of libayatana-appindicator). With the folder already on the
// path the scan stops there, and the fallback icon is found the same way.
void ensure_in_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

constexpr const char* kItemIdKey = "tervia-item-id";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (!id || !tray->on_menu) return;
  // A copy: the handler may replace the menu, and with it this item.
  const std::string item_id = *id;
  tray->on_menu(*tray->shell, item_id);
}

}  // namespace

void rebuild_tray_menu(Tray& tray, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // Each item owns its id: a replaced menu may still be shown, or be activating, after the rebuild.
    g_object_set_data_full(G_OBJECT(entry), kItemIdKey, new std::string(item.id),
                           [](gpointer id) { delete static_cast<std::string*>(id); });
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  if (tray.indicator) app_indicator_set_menu(APP_INDICATOR(tray.indicator), GTK_MENU(menu));
  tray.menu = menu;
}

Result<TrayIconHandle> GtkShell::create_tray(const std::vector<std::uint8_t>& icon_png, std::vector<MenuItem> menu,
                                             std::function<void(Shell&, std::string_view item_id)> on_menu) {
  return call_on_main(main_id_, [&]() -> Result<TrayIconHandle> {
    const std::string id = "tray-" + std::to_string(next_tray_++);
    if (icon_base_.empty()) {
      const PrivateBase base = private_base_dir(std::getenv("XDG_RUNTIME_DIR"), user_cache_dir(), ctx_.config.identifier);
      if (base.runtime_problem) {
        LOGGER().log("WARN", "运行时目录不可用，托盘图标改存于 " + base.dir.string() + ": " + *base.runtime_problem);
      }
      icon_base_ = base.dir;
      remove_stale_icon_folders(icon_base_);
    }
    const std::string dir = icon_folder(icon_base_, getpid()).string();
    auto written = write_symbolic_icon(icon_png, dir, ctx_.config.product_name + "-" + id, desktop_theme_is_dark());
    // Without a folder of its own the tray still shows, with an icon of the desktop's theme.
    if (!written) LOGGER().log("WARN", "无法写入托盘图标，改用主题图标: " + written.error());
    const std::string icon_name = written ? *written : std::string(kThemedTrayIcon);
    if (written) ensure_in_icon_search_path(dir);
    auto tray = std::make_unique<Tray>();
    tray->shell = this;
    tray->on_menu = std::move(on_menu);
    AppIndicator* indicator =
        written ? app_indicator_new_with_path((ctx_.config.identifier + "-" + id).c_str(), icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str())
                : app_indicator_new((ctx_.config.identifier + "-" + id).c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return unexpected(std::string("cannot create the tray icon"));
    tray->indicator = G_OBJECT(indicator);
    app_indicator_set_icon_full(indicator, icon_name.c_str(), ctx_.config.product_name.c_str());
    app_indicator_set_title(indicator, "Tervia Translator");
    rebuild_tray_menu(*tray, menu);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[id] = std::move(tray);
    return TrayIconHandle{id};
  });
}

Status GtkShell::set_tray_menu(const TrayIconHandle& handle, std::vector<MenuItem> menu) {
  return call_on_main(main_id_, [&]() -> Status {
    auto it = trays_.find(handle.id);
    if (it == trays_.end()) return unexpected("tray not found: " + handle.id);
    rebuild_tray_menu(*it->second, menu);
    return {};
  });
}

}  // namespace tervia::shell::gtk
