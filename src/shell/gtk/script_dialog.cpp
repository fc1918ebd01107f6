/*
 * Shows a page's confirm request as a modal GTK message box and returns before the user has
 * chosen. The handler takes a reference on the WebKit dialog and hands it to the response
 * callback, which records the answer, closes the dialog, drops that reference and destroys the
 * box.
 */
#include "shell/gtk/script_dialog.hpp"

#include <string>

#include "shell/dialog_texts.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

namespace {

// Answers the page once the user has chosen; closing the dialog any other way is Cancel.
void on_response(GtkDialog* gtk_dialog, gint response, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  // The answer must be set before the close, which lets the page go on with it; the unref follows
  // because both calls still use the dialog.
  webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(script_dialog);
  webkit_script_dialog_unref(script_dialog);
  gtk_widget_destroy(GTK_WIDGET(gtk_dialog));
}

}  // namespace

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* w = static_cast<Window*>(data);
  const DialogButtonTexts texts = dialog_button_texts(w->shell ? w->shell->interface_locale() : std::string());
  const std::string ok(texts.ok);
  const std::string cancel(texts.cancel);
  GtkWindow* parent = GTK_WINDOW(w->widget);
  // The page's message is passed as an argument to "%s", so a percent sign in it is shown as text
  // and not read as a format.
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
  gtk_dialog_add_buttons(GTK_DIALOG(box), cancel.c_str(), GTK_RESPONSE_CANCEL, ok.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Answered asynchronously: the page waits for the answer, the main loop does not.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_response), dialog);
  gtk_widget_show(box);
  return TRUE;
}

}  // namespace tervia::shell::gtk
