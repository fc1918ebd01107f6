// Transparent windows and the compositing manager: without one, the transparent pixels of a window with an
// alpha visual are drawn black, so the page is told (the attribute `data-composited` on its document root)
// and draws itself opaque and square there. The attribute follows a compositor starting or stopping.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

namespace {

constexpr const char* kScriptKey = "tervia-composited-script";

std::string composited_script(bool composited) {
  return std::string("if (document.documentElement) document.documentElement.dataset.composited = '") +
         (composited ? "true" : "false") + "';";
}

// Replaces the document-start script that tells new pages (reloads included) the current state.
void install_script(WebKitWebView* view, const std::string& source) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (auto* old = static_cast<WebKitUserScript*>(g_object_get_data(G_OBJECT(view), kScriptKey)))
    webkit_user_content_manager_remove_script(content, old);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  g_object_set_data_full(G_OBJECT(view), kScriptKey, script, reinterpret_cast<GDestroyNotify>(webkit_user_script_unref));
}

void on_drawn_smaller(GObject* source, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(source);
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr)) g_object_unref(value);
  gtk_widget_set_margin_bottom(GTK_WIDGET(view), 0);
}

// The web view composes its updates over what it drew before, so pixels that turn transparent (square
// corners turning round) would keep their old colour; a new size gives it a fresh, transparent surface. The
// view is made one pixel shorter until its page has drawn at that height, then gets its height back.
void refresh_surface(WebKitWebView* view) {
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  gtk_widget_set_margin_bottom(GTK_WIDGET(view), 1);
  const char* body =
      "await new Promise((done) => { const drawn = () => requestAnimationFrame(() => requestAnimationFrame(done));"
      " if (innerHeight === height) return drawn();"
      " const check = () => { if (innerHeight !== height) return; removeEventListener('resize', check); drawn(); };"
      " addEventListener('resize', check); });";
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "height", "i", height - 1);
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                 on_drawn_smaller, nullptr);
}

void on_page_told(GObject* source, GAsyncResult* result, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(source);
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr)) g_object_unref(value);
  if (GPOINTER_TO_INT(data)) refresh_surface(view);
}

void on_composited_changed(GdkScreen* screen, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const bool composited = gdk_screen_is_composited(screen);
  const std::string source = composited_script(composited);
  install_script(view, source);
  // The page already shown changes at once.
  webkit_web_view_evaluate_javascript(view, source.c_str(), -1, nullptr, nullptr, nullptr, on_page_told,
                                      GINT_TO_POINTER(composited));
}

}  // namespace

void follow_compositing(Window& w) {
  GdkScreen* screen = gtk_widget_get_screen(w.widget);
  install_script(w.view, composited_script(gdk_screen_is_composited(screen)));
  g_signal_connect_object(screen, "composited-changed", G_CALLBACK(on_composited_changed), w.view, GConnectFlags{});
}

}  // namespace tervia::shell::gtk
