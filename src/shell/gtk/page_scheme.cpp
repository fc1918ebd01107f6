// Serves the stored page files under our scheme (tervia://localhost/...).
#include <libsoup/soup.h>

#include "services/logger.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {
namespace {

// Answers one request for a page: checks the host, asks `serve_page` for the body, then hands
// WebKit a stream with headers. Each path finishes the request exactly once, with an error or a
// response.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // With G_URI_FLAGS_ENCODED percent escapes stay in the path, so `serve_page` receives "%20" as
  // written, not a space.
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  if (!parsed || !host || std::string_view(host) != "localhost") {
    if (parsed) g_uri_unref(parsed);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown page host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copied before the unref, since the returned string belongs to `parsed`.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);

  const auto& ctx = shell->context();
  auto answer = serve_page(*ctx.pages, path, ctx.config.csp_text());
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = answer->body.size();
  // g_bytes_new copies the body, so the stream can still be read after `answer` is gone at return.
  // Each unref below drops only this function's reference, as the next object holds its own.
  GBytes* bytes = g_bytes_new(answer->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->mime.c_str());
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// Must run before a view of this context loads a page of the scheme. The handler keeps `this` as a
// bare pointer, so the shell has to outlive the requests.
void GtkShell::register_page_scheme(WebKitWebContext* web_context) {
  std::string scheme(kSchemeName);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Lets CORS requests address the scheme, which WebKit otherwise refuses for custom schemes.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tervia::shell::gtk
