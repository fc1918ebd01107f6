// The command channel: calls from the pages, the permission check of the shell's own commands, and the
// commands the shell itself answers.
#include <jsc/jsc.h>

#include "services/logger.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/updater/updater_commands.hpp"
#include "utils/worker_pool.hpp"

namespace tervia::shell::gtk {
namespace {

// Answers one call exactly once, from any thread; the reply itself is sent on the main thread.
class ReplyResponder final : public Responder {
 public:
  // Both objects are borrowed from the signal handler's arguments, so the responder takes a
  // reference to each: the answer may come long after handle_message has returned.
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ReplyResponder() override {
    // A command that drops its last copy of the responder unanswered would leave the page's
    // promise pending for good, so a failure goes out here.
    if (!answered_.exchange(true)) answer(false, ojson("the command ended without an answer"));
    // Drop the references on the main thread, after any reply posted above.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // The pointers are captured by value because this object is gone by the time the task runs.
    post_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(const ojson& value) override {
    if (!answered_.exchange(true)) answer(true, value);
  }
  void reject(const ojson& error) override {
    if (!answered_.exchange(true)) answer(false, error);
  }

 private:
  // A reply that cannot be sent is logged, and the page still gets a failure in its place.
  void answer(bool ok, const ojson& value) {
    // The destructor comes through here too, and an exception leaving a destructor ends the
    // process, so nothing may escape from this method.
    try {
      send(ok, value);
      return;
    } catch (const std::exception& e) {
      LOGGER().log("ERROR", std::string("命令应答发送异常: ") + e.what());
    } catch (...) {
      LOGGER().log("ERROR", "命令应答发送异常: 未知异常");
    }
    try {
      send(false, ojson("the command's answer could not be sent"));
    } catch (...) {
      LOGGER().log("ERROR", "命令应答发送异常: 失败应答也无法发送");
    }
  }

  void send(bool ok, const ojson& value) {
    ojson envelope;
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = value;
    // The posted task holds references of its own and drops them when it ends. The text is built
    // on the calling thread; the JSC value is made on the main thread, where the reply is
    // returned.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    post_main([reply, context, text = dump_json(envelope)] {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Set by whichever of resolve, reject and the destructor comes first. exchange returns the old
  // value, so when two threads race, one reads false and sends, and the other reads true and does
  // nothing.
  std::atomic<bool> answered_{false};
};

ojson size_json(std::uint32_t w, std::uint32_t h) { return ojson{{"width", w}, {"height", h}}; }
ojson position_json(std::int32_t x, std::int32_t y) { return ojson{{"x", x}, {"y", y}}; }

ojson monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return ojson{{"name", m->name},
               {"position", position_json(m->position.x, m->position.y)},
               {"size", size_json(m->size.width, m->size.height)},
               {"workArea", ojson{{"position", position_json(m->work_position.x, m->work_position.y)},
                                  {"size", size_json(m->work_size.width, m->work_size.height)}}},
               {"scaleFactor", m->scale_factor}};
}

template <class T, class F>
void answer(Responder& r, const Result<T>& result, F&& to_json) {
  // This tests success, not the value: is_focused giving false still resolves, with false.
  if (result) {
    r.resolve(to_json(*result));
  } else {
    r.reject(ojson(result.error()));
  }
}

}  // namespace

// Handles each message from the relay. The responder is made before the first check so that every
// way out answers the page: by an explicit reject, by the command, or by the responder's
// destructor.
void GtkShell::handle_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));

  // Only our own pages in our own windows may call anything.
  if (!is_our_page_uri(webkit_web_view_get_uri(win.view))) {
    responder->reject(ojson("calls are accepted only from the program's own pages"));
    return;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  } else {
    char* s = jsc_value_to_json(value, 0);
    text = s ? s : "";
    g_free(s);
  }
  auto message = parse_ojson(text);
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    responder->reject(ojson("invalid command message"));
    return;
  }
  const std::string name = (*message)["cmd"].get<std::string>();
  ojson args = message->value("args", ojson::object());
  if (args.is_null()) args = ojson::object();
  // -1 stands for no channel; the page's own ids start at 1.
  std::int64_t channel = -1;
  if (auto it = message->find("channel"); it != message->end() && it->is_number_integer()) {
    channel = it->get<std::int64_t>();
  }

  // rfind from position 0 can match only at the start, so this is a prefix test. Names with the
  // prefix never reach the dispatch hook, and the permission table is asked with the label the
  // shell holds for the window, not one the page sent.
  if (name.rfind("plugin:", 0) == 0) {
    if (ctx_.permissions.check(name, win.def.label) != WindowPermissionTable::Verdict::Allowed) {
      responder->reject(ojson("Command " + name + " not allowed by ACL"));
      return;
    }
    run_shell_command(win, name, args, channel, responder);
    return;
  }

  // The call gets a copy of the responder, so this method can still answer when the hook returns
  // false or is not set. On true, the answer is left to whoever holds the call.
  CommandCall call{name, dump_json(args), win.def.label, responder};
  const bool handled = hooks_.dispatch ? hooks_.dispatch(*this, std::move(call)) : false;
  if (!handled) responder->reject(ojson("Command " + name + " not found"));
}

// Expects the permission check in handle_message to have passed. The first matching name answers
// and returns, apart from updater names that run_updater_command does not take, which run on to
// the final rejection.
void GtkShell::run_shell_command(Window& win, const std::string& name, const ojson& args, std::int64_t channel,
                                 std::shared_ptr<Responder> responder) {
  Responder& r = *responder;
  const std::string& label = win.def.label;

  if (name.rfind("plugin:updater|", 0) == 0) {
    // Progress reaches only the page that called, through its channel, posted before the answer.
    updater::ChannelSender send;
    // The label is captured as a copy, since the sender may be used after this call has returned;
    // send_channel then looks the window up by it on the main thread. Without a channel, send
    // stays empty.
    if (channel >= 0) send = [this, label, channel](const ojson& message) { send_channel(label, channel, message); };
    auto execute = [](std::function<void()> task) { return async_runtime().submit(std::move(task)); };
    if (updater::run_updater_command(updater_, name, args, std::move(send), responder, execute)) return;
  }

  if (name == "plugin:event|listen") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) return r.reject(ojson("invalid args `event` for command `listen`"));
    const std::string name = event->get<std::string>();
    // A count per event name, as a page may listen more than once: two listens give 2, one
    // unlisten leaves 1 and events still go out, the second brings 0 and removes the entry.
    ++win.listened[name];
    // The reply must be posted before page_listens posts a kept event; the other way round, the
    // event would reach the page before its handler is registered and be lost.
    r.resolve(args.value("handler", ojson(nullptr)));
    return page_listens(win, name);
  }
  if (name == "plugin:event|unlisten") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) return r.reject(ojson("invalid args `event` for command `unlisten`"));
    auto it = win.listened.find(event->get<std::string>());
    // An event without an entry is no error: loading a new document clears the counts.
    if (it != win.listened.end() && --it->second <= 0) win.listened.erase(it);
    return r.resolve(nullptr);
  }
  if (name == "plugin:window|start_dragging") {
    // The page sends no coordinates; the drag starts from the button press that on_button_press
    // last recorded.
    if (!win.has_press) return r.reject(ojson("no pointer press to drag the window with"));
    gtk_window_begin_move_drag(GTK_WINDOW(win.widget), static_cast<gint>(win.press_button), win.press_x_root,
                               win.press_y_root, win.press_time);
    return r.resolve(nullptr);
  }
  if (name == "plugin:window|internal_toggle_maximize") {
    if (win.def.resizable && win.def.maximizable) {
      if (gtk_window_is_maximized(GTK_WINDOW(win.widget))) {
        gtk_window_unmaximize(GTK_WINDOW(win.widget));
      } else {
        gtk_window_maximize(GTK_WINDOW(win.widget));
      }
    }
    return r.resolve(nullptr);
  }
  if (name == "plugin:window|title") return r.resolve(ojson(gtk_window_get_title(GTK_WINDOW(win.widget))));
  if (name == "plugin:window|is_focused") return answer(r, is_focused(label), [](bool v) { return ojson(v); });
  if (name == "plugin:window|is_visible") return answer(r, is_visible(label), [](bool v) { return ojson(v); });
  if (name == "plugin:window|scale_factor") return answer(r, scale_factor(label), [](double v) { return ojson(v); });
  if (name == "plugin:window|inner_size" || name == "plugin:window|outer_size") {
    auto size = name == "plugin:window|inner_size" ? inner_size(label) : outer_size(label);
    return answer(r, size, [](const PhysicalSize& s) { return size_json(s.width, s.height); });
  }
  if (name == "plugin:window|outer_position" || name == "plugin:window|inner_position") {
    return answer(r, outer_position(label), [](const PhysicalPosition& p) { return position_json(p.x, p.y); });
  }
  if (name == "plugin:window|cursor_position") {
    return answer(r, cursor_position(), [](const PhysicalPosition& p) { return position_json(p.x, p.y); });
  }
  if (name == "plugin:window|current_monitor") return answer(r, current_monitor(label), monitor_json);
  if (name == "plugin:window|primary_monitor") return answer(r, primary_monitor(), monitor_json);
  if (name == "plugin:window|available_monitors") {
    return answer(r, available_monitors(), [](const std::vector<Monitor>& list) {
      ojson out = ojson::array();
      for (const auto& m : list) out.push_back(monitor_json(m));
      return out;
    });
  }
  if (name == "plugin:opener|open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return r.reject(ojson("invalid args `url` for command `open_url`"));
    const std::string address = url->get<std::string>();
    if (!ctx_.permissions.opener_allows(address)) return r.reject(ojson("Not allowed to open url " + address));
    // The scope admits only http(s), mailto and tel addresses, so none can pass for an option.
    Status opened = open_with_system({address});
    if (!opened) return r.reject(ojson(opened.error()));
    return r.resolve(nullptr);
  }
  if (name == "plugin:process|exit") {
    int code = 0;
    // A missing or non-integer code counts as 0.
    if (auto it = args.find("code"); it != args.end() && it->is_number_integer()) code = it->get<int>();
    // exit ends the process, so no answer is sent and no return is needed; restart below likewise
    // replaces the process or ends it.
    exit(code);
  }
  if (name == "plugin:process|restart") restart();
  if (name == "plugin:app|version") return r.resolve(ojson(ctx_.package.version.to_string()));
  if (name == "plugin:app|name") return r.resolve(ojson(ctx_.package.name));
  if (name == "plugin:app|identifier") return r.resolve(ojson(ctx_.config.identifier));
  r.reject(ojson("Command " + name + " not found"));
}

}  // namespace tervia::shell::gtk
