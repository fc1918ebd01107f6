#pragma once
// The pages' confirmations (window.confirm) as GTK dialogs: modal to the page's window, titled with its
// title, with the interface language's button texts, instead of WebKit's own dialog.
#include <webkit2/webkit2.h>

namespace tervia::shell::gtk {

// "script-dialog" handler of a window's web view; `data` is its Window. Other kinds of script dialog are
// left to WebKit.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);

}  // namespace tervia::shell::gtk
