// The order the windows' pages load in. All windows exist from the start, but their pages share one web
// process with one thread: loading them together delays the first window's content by the others' script
// and layout. The first window's page loads at once; the others load one at a time after it has shown
// content, and a window asked to show before then loads its page at once and is shown when the page has
// shown content. Every page reads its state when it mounts, so one that loads later misses nothing.
#include <gdk/gdkx.h>
// Xlib names a type "Status" by macro; ours is the shell result type.
#undef Status

#include "services/logger.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {
namespace {

// Bounds on waiting for a page's content: a page that never shows text neither holds up the pages after
// it nor keeps its window hidden.
constexpr guint kFirstPageBoundMs = 10000;
constexpr guint kPageBoundMs = 5000;
constexpr guint kShowBoundMs = 5000;

void clear_source(guint& id) {
  if (id) g_source_remove(id);
  id = 0;
}

}  // namespace

void GtkShell::load_page(Window& win) {
  if (win.page_requested) return;
  win.page_requested = true;
  webkit_web_view_load_uri(win.view, (std::string(kPageOrigin) + "/" + win.def.url).c_str());
  // The first page loads as the windows are made, before the start-up's own lines; the later ones are logged.
  if (&win != windows_.front().get()) {
    LOGGER().log("INFO", "开始加载页面 window=" + win.def.label);
  } else {
    // Should the first page never show text, the others still load.
    background_timer_ = g_timeout_add(kFirstPageBoundMs, +[](gpointer data) -> gboolean {
      auto* self = static_cast<GtkShell*>(data);
      self->background_timer_ = 0;
      self->first_shown_ = true;
      self->load_next_page();
      return G_SOURCE_REMOVE;
    }, this);
  }
}

void GtkShell::request_show(Window& win, bool focus) {
  win.show_pending = true;
  win.focus_pending = win.focus_pending || focus;
  load_page(win);
  if (win.show_timer) return;
  win.show_timer = g_timeout_add(kShowBoundMs, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Window*>(data);
    w->show_timer = 0;
    LOGGER().log("INFO", "页面未及时显示内容，直接显示窗口 window=" + w->def.label);
    w->content_shown = true;  // the window waits no longer
    w->shell->page_content_shown(*w);
    return G_SOURCE_REMOVE;
  }, &win);
}

void GtkShell::page_content_shown(Window& win) {
  if (!win.page_requested) return;
  clear_source(win.show_timer);
  if (!win.content_shown) {
    win.content_shown = true;
    LOGGER().log("INFO", "页面已显示内容 window=" + win.def.label);
  }
  if (win.show_pending) {
    win.show_pending = false;
    gtk_widget_show(win.widget);
    if (win.focus_pending) {
      win.focus_pending = false;
      GdkWindow* gdk = gtk_widget_get_window(win.widget);
      gtk_window_present_with_time(GTK_WINDOW(win.widget), gdk && GDK_IS_X11_WINDOW(gdk)
                                                               ? gdk_x11_get_server_time(gdk)
                                                               : GDK_CURRENT_TIME);
    }
  }
  const bool first = &win == windows_.front().get();
  if (first && !first_shown_) {
    first_shown_ = true;
    clear_source(background_timer_);
  } else if (&win == background_) {
    background_ = nullptr;
    clear_source(background_timer_);
  } else {
    return;
  }
  // The next page loads when this process has nothing more urgent to do.
  g_idle_add_full(G_PRIORITY_LOW, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->load_next_page();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
}

void GtkShell::load_next_page() {
  if (!first_shown_ || background_) return;
  for (auto& w : windows_) {
    if (w->page_requested) continue;
    background_ = w.get();
    load_page(*w);
    background_timer_ = g_timeout_add(kPageBoundMs, +[](gpointer data) -> gboolean {
      auto* self = static_cast<GtkShell*>(data);
      self->background_timer_ = 0;
      self->background_ = nullptr;
      self->load_next_page();
      return G_SOURCE_REMOVE;
    }, this);
    return;
  }
}

void GtkShell::reload_after_crash(Window& win) {
  win.reload_pending = true;
  // Every page of the ended process hears of it in the same turn of the loop; they are made anew together.
  if (crash_reload_source_) return;
  crash_reload_source_ = g_idle_add(+[](gpointer data) -> gboolean {
    auto* self = static_cast<GtkShell*>(data);
    self->crash_reload_source_ = 0;
    self->reload_crashed_pages();
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::reload_crashed_pages() {
  // A reload would give each page a process of its own: a view shares a process only with the view it is
  // related to when made. So the views are made anew, the first related to nothing, the others to it.
  WebKitWebView* anchor = nullptr;
  std::vector<Window*> remade;
  for (auto& w : windows_) {
    // A view not loaded yet is made anew too: it was related to a view that is being replaced.
    if (!w->reload_pending && w->page_requested) continue;
    w->reload_pending = false;
    replace_view(*w, anchor);
    if (!anchor) anchor = w->view;
    w->page_requested = false;
    w->content_shown = false;
    if (w.get() == background_) background_ = nullptr;
    remade.push_back(w.get());
  }
  if (remade.empty()) return;
  Window* first = windows_.front().get();
  if (remade.front() == first) {
    // As at start: the first window's page at once, the hidden ones one at a time after it shows content.
    clear_source(background_timer_);
    background_ = nullptr;
    first_shown_ = false;
    load_page(*first);
  }
  for (Window* w : remade) {
    if (w->show_pending || gtk_widget_get_visible(w->widget)) load_page(*w);
  }
  load_next_page();
}

}  // namespace tervia::shell::gtk
