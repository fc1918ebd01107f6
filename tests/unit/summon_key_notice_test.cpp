// The notice that the desktop owns Alt+Space: its texts, and its way to a notification server over a
// private session bus (a dbus-daemon of the test's own).
#include "services/hotkey/summon_key_notice.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <signal.h>
#include <stdlib.h>
#include <thread>

#include "support/temp_dir.hpp"

using namespace tervia;

namespace {

// A dbus-daemon on a socket in a temporary folder, made the session bus of this process.
class PrivateBus {
 public:
  PrivateBus() {
    // The daemon prints its address first and its pid second on standard output; the two reads
    // below rely on that order.
    const std::string command = "dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 "
                                "--address=unix:path=" + (dir_.path() / "bus").string();
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return;
    char line[512];
    // fgets keeps the line end, which must not become part of the address.
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // With --fork the daemon outlives the shell that popen started, so it has to be ended by its
  // pid. The check matters because kill with pid 0 would signal the test's own process group.
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  // Declared first, so the folder exists before the constructor body puts the socket path in it,
  // and it is removed after the destructor body has signalled the daemon.
  test::TempDir dir_;
  std::string address_;
  int pid_ = 0;
};

// GDBus checks incoming calls against this signature, and on_call picks its arguments by their
// position here, so the order of the args must stay as it is.
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method></interface></node>)";

// A notification server on its own connection and thread that records the summary and body it gets.
class FakeNotificationServer {
 public:
  // Blocks until run has reported whether it got the bus name, so a test that sees ok() can send a
  // notification at once.
  explicit FakeNotificationServer(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    ok_ = started.get();
  }
  // The join comes before the members go away, because on_call writes to them from the server
  // thread.
  ~FakeNotificationServer() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Returns a copy made under the lock, since the server thread may add entries meanwhile.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run(const std::string& address, std::promise<bool>& ready) {
    // GDBus delivers method calls in the context that is the thread default at registration.
    // Pushing an own context first makes on_call run in this thread's loop, so the server can
    // answer while the test thread waits.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
    bool owned = false;
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the object behind it.
    if (bus && node &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr) > 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Only reply code 1 counts as owning the name; a failed call leaves owned false.
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    // Set before the promise, so the destructor sees the loop as soon as the constructor has
    // returned.
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(owned);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" lends pointers into parameters without copying; emplace_back below makes the copies
    // that outlive the call. Arguments 3 and 4, counted from 0, are the summary and the body.
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.emplace_back(summary, body);
    }
    // Sent after the entry is stored: a caller that waited for this reply finds its notification
    // in received(). The type must match the out argument in kInterface.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
};

}  // namespace

TEST(SummonKeyNotice, SaysInTheInterfaceLanguageHowToFreeTheKeyOrUseTheDoubleCopy) {
  const auto en = hotkey::summon_key_notice("en");
  EXPECT_NE(en.body.find("keyboard settings"), std::string::npos);
  EXPECT_NE(en.body.find("hold Ctrl and press C twice"), std::string::npos);
  const auto zh = hotkey::summon_key_notice("zh-CN");
  EXPECT_NE(zh.body.find("键盘设置"), std::string::npos);
  EXPECT_NE(zh.body.find("按住 Ctrl 连按两次 C"), std::string::npos);
  EXPECT_EQ(hotkey::summon_key_notice("").title, zh.title);  // anything but English is Chinese
}

// The bus is declared before the server, so the server disconnects before the daemon is stopped.
// The exact comparison also rules out a second notification.
TEST(SummonKeyNotice, GoesToTheNotificationServerWhereOneRuns) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ok());
  const auto notice = hotkey::summon_key_notice("en");
  EXPECT_TRUE(hotkey::show_desktop_notification(notice));
  EXPECT_EQ(server.received(), (std::vector<std::pair<std::string, std::string>>{{notice.title, notice.body}}));
}

// The bus itself works here, so what is tested is the missing receiver and not a failed
// connection.
TEST(SummonKeyNotice, IsNotShownWithoutANotificationServer) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  EXPECT_FALSE(hotkey::show_desktop_notification(hotkey::summon_key_notice("zh-CN")));
}
