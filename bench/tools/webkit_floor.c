/* The floor the benchmarks compare the program with: the least GTK 3 + WebKitGTK program that shows one
 * static page, with the program's acceleration policy (NEVER). With --views N it makes N windows whose views
 * share one web process, all loading the page, and shows the first only (the program's six windows).
 *
 * Usage: tervia-webkit-floor [--views N]   (window title "Tervia Floor"; runs until killed)
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><meta charset=\"utf-8\"><title>floor</title>"
    "<body style=\"font:14px sans-serif;margin:0;padding:16px;background:#fff;color:#111\">"
    "<h3>Tervia Floor</h3><p>The quick brown fox jumps over the lazy dog. It was a bright cold day in April,"
    " and the clocks were striking thirteen.</p><p>敏捷的棕色狐狸跳过了那只懒狗。四月里一个晴朗寒冷的日子。</p>"
    "<textarea rows=\"4\" style=\"width:100%\">A sentence to translate.</textarea><button>Translate</button>"
    "</body>";

int main(int argc, char **argv) {
  int views = 1;
  if (argc == 3 && strcmp(argv[1], "--views") == 0) views = atoi(argv[2]);
  if (views < 1) views = 1;
  gtk_init(&argc, &argv);
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView *first = NULL;
  for (int i = 0; i < views; ++i) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), i == 0 ? "Tervia Floor" : "Tervia Floor (hidden)");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    WebKitWebView *view =
        first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, NULL))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, NULL));
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "about:blank");
    if (i == 0) {
      gtk_widget_show_all(window);
    } else {
      gtk_widget_realize(window);
      gtk_widget_show(GTK_WIDGET(view));
    }
  }
  gtk_main();
  return 0;
}
