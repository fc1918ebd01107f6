/* The layout cost of one streamed chunk in WebKitGTK (the engine the program runs on), by the length already
 * shown: a block laid out as the main window's result text, its text grown to 1k, 20k and 100k characters,
 * then one word appended at a time, each followed by a forced layout; once as a bare text node of the block
 * (as the page does) and once inside a <span> (as it did). Same acceleration policy as the program.
 *
 * Usage: tervia-webkit-text-append [samples (default 40)]   (needs a display; prints one line per case)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"margin:0;font:14px sans-serif\">"
    "<div id=\"block\" style=\"width:550px;white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word;"
    "line-height:24px;padding:8px 12px\"></div><script>\n"
    "const samples = Number(location.hash.slice(1)) || 40;\n"
    "const block = document.getElementById('block');\n"
    "const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))]; };\n"
    "const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));\n"
    "async function run(length, wrapped) {\n"
    "  block.textContent = '';\n"
    "  const node = document.createTextNode('');\n"
    "  if (wrapped) { const span = document.createElement('span'); span.appendChild(node); block.appendChild(span); }\n"
    "  else block.appendChild(node);\n"
    "  const line = 'word '.repeat(11) + 'word\\n';\n"
    "  node.data = line.repeat(Math.ceil(length / line.length)).slice(0, length);\n"
    "  void block.offsetHeight; await frame();\n"
    "  const times = [];\n"
    "  for (let i = 0; i < samples; i++) {\n"
    "    const t0 = performance.now();\n"
    "    node.appendData('word ');\n"
    "    void block.offsetHeight;\n"
    "    times.push(performance.now() - t0);\n"
    "    await frame();\n"
    "  }\n"
    "  return `${wrapped ? 'span     ' : 'text node'} ${String(length).padStart(6)} chars: ms per chunk min ${pct(times, 0).toFixed(2)} p50 ${pct(times, 0.5).toFixed(2)} p95 ${pct(times, 0.95).toFixed(2)} max ${pct(times, 1).toFixed(2)}`;\n"
    "}\n"
    "(async () => { const out = [];\n"
    "  for (const wrapped of [false, true]) for (const length of [1000, 20000, 100000]) out.push(await run(length, wrapped));\n"
    "  document.title = 'DONE|' + out.join('|'); })();\n"
    "</script>";

static void on_title(WebKitWebView *view, GParamSpec *pspec, gpointer data) {
  (void)pspec;
  (void)data;
  const char *title = webkit_web_view_get_title(view);
  /* The title's line breaks would be collapsed: the lines come separated by '|'. */
  if (title && strncmp(title, "DONE|", 5) == 0) {
    for (const char *p = title + 5; *p; ++p) putchar(*p == '|' ? '\n' : *p);
    putchar('\n');
    gtk_main_quit();
  }
}

int main(int argc, char **argv) {
  const int samples = argc > 1 ? atoi(argv[1]) : 40;
  gtk_init(&argc, &argv);
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 800);
  WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  char base[64];
  snprintf(base, sizeof base, "about:blank#%d", samples > 0 ? samples : 40);
  webkit_web_view_load_html(view, kPage, base);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
