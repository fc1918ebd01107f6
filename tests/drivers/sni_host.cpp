// A tray host of our own on the session bus, as a desktop panel is one (StatusNotifierItem over D-Bus):
//   tervia-sni-host watcher        owns org.kde.StatusNotifierWatcher, says "ready", then "registered <item>"
//                                  for every item that registers (<item> is "<bus name><object path>")
//   tervia-sni-host menu           the registered items' icon ("icon <theme path>/<icon name>") and menu labels
//                                  ("item <label>"), as a panel reads them
//   tervia-sni-host click <label>  clicks the menu item with that label, as a panel does (dbusmenu "clicked")
// The last two exit 1 with a message when there is no item or no such label.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One string does three jobs: the bus name to own, the interface the watcher emits signals from,
// and the interface the client asks for properties. It has to equal the interface name in the XML
// below, or property reads would not match the exported object.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before a handler runs, so the handlers see
// only these methods and properties, with arguments of the declared types. A new member needs an
// entry here and a branch in its handler.
const char* const kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Kept in order of registration, with repeats; run_client relies on the newest being last. Filled
// and read by the watcher's D-Bus handlers.
std::vector<std::string> items;

// Flushes after each line, since output to a pipe is block-buffered and a waiting script would
// otherwise see nothing while the watcher keeps running.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_watcher_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from `parameters`, so `item` is built as a copy before the reply
    // below, which gives up the invocation holding them. From caller ":1.42", "/Tray" becomes
    // ":1.42/Tray"; "org.example.App" becomes "org.example.App/StatusNotifierItem".
    g_variant_get(parameters, "(&s)", &service);
    // An object path names an item of the caller; a bus name an item at the usual path.
    const std::string item = service[0] == '/' ? std::string(sender) + service
                                               : std::string(service) + "/StatusNotifierItem";
    // Stored before the signal goes out, so a listener that reads the item list on hearing it
    // finds the new item there.
    items.push_back(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    say("registered " + item);
    return;
  }
  // Registering a host is acknowledged and nothing is recorded. Each path has to answer the
  // invocation, or the caller waits until its call times out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the one declared property left at this point, hence the int32 that matches
  // its "i" type.
  return g_variant_new_int32(0);
}

int run_watcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name appear can
  // already call it.
  if (!g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Both callbacks run from the main loop below. The second is called when the name cannot be had
  // as well as when it is lost later, and ends the process with 1.
  g_bus_own_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "the watcher name is taken\n");
        std::exit(1);
      },
      nullptr, nullptr);
  g_main_loop_run(loop);
  return 0;
}

// Blocks for at most 10 seconds. A failed call prints its error and exits the process, so callers
// use the reply unchecked; they own it and must unref it. A floating `parameters` is consumed.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s.%s: %s\n", interface, method, error->message);
    std::exit(1);
  }
  return reply;
}

// Get wraps its answer in a variant; "(v)" unpacks it into a reference of its own, which outlives
// the reply and is the caller's to release.
GVariant* property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                   const char* key) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, key));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

struct MenuEntry {
  gint32 id;
  std::string label;
};

// The visible entries with a label, depth first, as a panel lists them.
void collect(GVariant* layout, std::vector<MenuEntry>& out) {
  // A layout node is its id, its properties and its children, each child boxed in a variant. Id 0
  // is the root, which is no entry itself.
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  // The lookup leaves this untouched when the property is absent, so an entry that says nothing
  // about visibility counts as visible.
  gboolean visible = TRUE;
  g_variant_lookup(props, "visible", "b", &visible);
  // Entries without a label, such as separators, are left out. The borrowed label is copied into
  // the entry before `props` is released.
  if (id != 0 && visible && g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

int run_client(int argc, char** argv) {
  const bool click = std::strcmp(argv[1], "click") == 0;
  if (click && argc != 3) return 2;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  GVariant* registered = property(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  gsize count = 0;
  // Only the array is ours; its strings still belong to `registered`. The chosen one is therefore
  // copied before either is freed.
  const gchar** list = g_variant_get_strv(registered, &count);
  if (count == 0) {
    std::fprintf(stderr, "no item is registered\n");
    return 1;
  }
  // The last item registered: an earlier one may belong to a program that has ended.
  const std::string item = list[count - 1];
  g_free(list);
  g_variant_unref(registered);
  // A bus name cannot contain a slash, so the first one starts the object path: ":1.42/Tray" gives
  // ":1.42" and "/Tray".
  const auto slash = item.find('/');
  const std::string name = item.substr(0, slash), path = item.substr(slash);
  const char* kItem = "org.kde.StatusNotifierItem";

  GVariant* menu_path = property(bus, name, path, kItem, "Menu");
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  // Parent 0 with depth -1 asks for the whole tree, and the empty name list for all properties.
  GVariant* reply = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  std::vector<MenuEntry> entries;
  collect(layout, entries);
  g_variant_unref(layout);
  g_variant_unref(reply);

  if (!click) {
    GVariant* theme = property(bus, name, path, kItem, "IconThemePath");
    GVariant* icon = property(bus, name, path, kItem, "IconName");
    say(std::string("icon ") + g_variant_get_string(theme, nullptr) + "/" + g_variant_get_string(icon, nullptr));
    g_variant_unref(theme);
    g_variant_unref(icon);
    for (const auto& e : entries) say("item " + e.label);
    return 0;
  }
  // Labels must match exactly, and the first match in depth-first order is clicked.
  for (const auto& e : entries) {
    if (e.label != argv[2]) continue;
    // Waits for the reply, so exit code 0 means the item's program has answered the event.
    g_variant_unref(call(bus, name, menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u)));
    return 0;
  }
  std::fprintf(stderr, "no menu item labelled %s\n", argv[2]);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "watcher") == 0) return run_watcher();
  if (argc >= 2 && (std::strcmp(argv[1], "menu") == 0 || std::strcmp(argv[1], "click") == 0)) return run_client(argc, argv);
  std::fprintf(stderr, "usage: %s watcher | menu | click <label>\n", argv[0]);
  // 2 marks wrong usage, as in run_client, apart from the 1 of a failed run.
  return 2;
}
