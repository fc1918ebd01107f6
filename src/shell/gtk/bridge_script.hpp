#pragma once
// The page bridge: a user script placed at document start in the top frame of every window's page.
//
// Protocol between the page and the shell
// ---------------------------------------
// Page -> backend: the page's bridge hands the JSON text of {"cmd": name, "args": {...}, "channel": id?}
//   to a relay script that runs in a script world of its own ("tervia-bridge") in the top frame only; the
//   message handler `tervia` exists in that world alone, so no frame and no page script reaches it
//   directly. Page and relay talk through "tervia:call" / "tervia:reply" events on the window whose
//   detail is a JSON text ({"id", "text"} and {"id", "reply" | "error"}). The handler always answers with the JSON text of an
//   envelope: {"ok": true, "value": ...} or {"ok": false, "error": ...}; `error` is a plain text or an
//   AppError object, exactly as the command failed. The calling window is known to the shell, never sent.
//   Calls are accepted only from pages of our own scheme (tervia://localhost) in our own windows.
// Backend -> page: the shell calls `window.__TERVIA__.__receive(kind, key, data)` through
//   webkit_web_view_call_async_javascript_function with the three values as arguments (never as script
//   text): kind "event" (key = event name, data = JSON text of the event record
//   {"event", "id", "windowLabel", "payload"}) or kind "channel" (key = channel id, data = JSON text of
//   one message, e.g. the updater's {"event": "Progress", "data": {"chunkLength": n}}).
//
// What pages use (window.__TERVIA__, frozen):
//   windowLabel                      the label of this page's window
//   invoke(cmd, args?, onMessage?)   Promise of the command's value; rejects with its error. With
//                                    onMessage, a channel is opened and each message is handed to it.
//   listen(event, handler)           Promise of an async unlisten function; handler gets the event record
//   events                           names of the shell's own events: FOCUS, BLUR (every window's),
//                                    MOVED, RESIZED, SCALE_CHANGED (this window's only)
//   startDragging()                  starts moving the window with the pressed pointer
//   openUrl(url)                     hands an http(s)/mailto/tel address to the system's handler
//   exit(code), restart()            the process service (main and about only)
//   checkUpdate()                    null or {version, body, date, id} (main and about only)
//   downloadAndInstall(id, onEvent)  onEvent gets {event: "Started"|"Progress"|"Finished", data}
// Shell commands are named "plugin:<group>|<command>" and checked against the window permission table;
// every other name is a program command.
#include <string>
#include <string_view>

namespace tervia::shell::gtk {

inline constexpr std::string_view kMessageHandlerName = "tervia";
inline constexpr std::string_view kSchemeName = "tervia";
inline constexpr std::string_view kPageOrigin = "tervia://localhost";
inline constexpr std::string_view kBridgeWorld = "tervia-bridge";
// Tells the shell that a document has text to show (no reply; posted once per document).
inline constexpr std::string_view kContentShownHandlerName = "terviaShown";

// The bridge for one window; `window_label_json` is the label as a JSON string literal.
std::string bridge_script(std::string_view window_label_json);

// The relay between the page's bridge and the message handler; runs in kBridgeWorld, top frame only.
std::string_view relay_script();

// Watches the document until its body has text and then posts to kContentShownHandlerName, after the frame
// that paints it when the page is visible; runs in kBridgeWorld, top frame only.
std::string_view content_watch_script();

// Hands qualifying link clicks to the opener instead of navigating.
std::string_view opener_click_script();

// Keeps a copy key with nothing selected from emptying the clipboard.
std::string_view empty_copy_guard_script();

// Body of the function the shell calls to deliver events and channel messages (arguments kind, key, data).
std::string_view receive_function_body();

}  // namespace tervia::shell::gtk
