/*
 * Chooses the notice text by language and sends it to the desktop's notification service over the
 * D-Bus session bus. The bus is first asked whether the service is running, and Notify is called
 * only if so. Failures at any stage come back as a plain false. The calls are synchronous, so the
 * calling thread can wait up to five seconds for each.
 */
#include "services/hotkey/summon_key_notice.hpp"

#include <gio/gio.h>

namespace tervia::hotkey {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

bool name_has_owner(GDBusConnection* bus, const char* name) {
  // The call takes over the floating argument tuple, so only the reply has to be released here.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// Only the exact string "en" selects English; any other value, such as "en-US", gets the Chinese
// text.
SummonKeyNotice summon_key_notice(std::string_view locale) {
  if (locale == "en")
    return {"Alt+Space is taken by the desktop",
            "Your desktop uses Alt+Space for its own shortcut, so Tervia Translator does not respond to it. "
            "Free Alt+Space in the desktop's keyboard settings (it works again without a restart), or hold "
            "Ctrl and press C twice to translate the selected text."};
  return {"Alt+Space 已被桌面占用",
          "桌面环境把 Alt+Space 用作自己的快捷键，Tervia Translator 不会响应它。请在桌面的键盘设置中释放 "
          "Alt+Space（释放后无需重启即可生效），或按住 Ctrl 连按两次 C 翻译选中的文字。"};
}

bool show_desktop_notification(const SummonKeyNotice& notice) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool shown = false;
  // In the Notify arguments below, the null pointers give an empty action list and empty hints,
  // and -1 leaves the display time to the server.
  if (name_has_owner(bus, kNotifications)) {
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kNotifications, "/org/freedesktop/Notifications", kNotifications, "Notify",
        g_variant_new("(susssasa{sv}i)", "Tervia Translator", 0u, "", notice.title.c_str(), notice.body.c_str(),
                      nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
      // A reply means the service accepted the notification; the id it carries is not used.
      shown = true;
      g_variant_unref(reply);
    }
  }
  // Gives back only the reference obtained here; the session bus connection is shared across the
  // process.
  g_object_unref(bus);
  return shown;
}

}  // namespace tervia::hotkey
