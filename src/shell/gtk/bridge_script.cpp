/*
 * Supplies the JavaScript that links a page to the shell, kept as string constants and handed out
 * by small accessors. A call goes from invoke through post and a tervia:call event to the relay,
 * which passes it to the message handler; the reply comes back as a tervia:reply event that
 * settles the waiting promise. Traffic started by the shell enters through kReceive and receive
 * instead. A call made where no relay takes it is rejected at once.
 */
#include "shell/gtk/bridge_script.hpp"

namespace tervia::shell::gtk {
namespace {

// One counter numbers calls, channels and listeners: a first invoke with onMessage takes 1 for the
// channel and 2 for the call. dispatchEvent runs the relay before it returns, so a true result
// means nobody cancelled the event and no reply will come. A channel outlives its reply by 5000
// ms, so late messages still find their callback. unlisten deletes its entry first, so a second
// run does not lower the shell's count again. receive walks a copy of the listeners, which
// handlers may change, and catches what each throws so the others still run.
constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.__TERVIA__) return;
  let nextId = 1;
  const listeners = new Map();  // id -> { event, handler }
  const channels = new Map();   // id -> callback
  const calls = new Map();      // id -> { resolve, reject }

  // The relay in the bridge's own script world carries the text to the shell and dispatches the reply.
  window.addEventListener('tervia:reply', (e) => {
    let answer;
    try {
      answer = JSON.parse(e.detail);
    } catch (err) {
      return;
    }
    const call = calls.get(answer.id);
    if (!call) return;
    calls.delete(answer.id);
    if ('reply' in answer) call.resolve(answer.reply);
    else call.reject(answer.error);
  });

  function post(text) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      calls.set(id, { resolve, reject });
      const call = new CustomEvent('tervia:call', { detail: JSON.stringify({ id, text }), cancelable: true });
      // The relay takes the call by cancelling the event.
      if (window.dispatchEvent(call)) {
        calls.delete(id);
        reject('the shell bridge is not available');
      }
    });
  }

  function invoke(cmd, args, onMessage) {
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    if (typeof onMessage === 'function') {
      const id = nextId++;
      channels.set(id, onMessage);
      message.channel = id;
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((reply) => {
      const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (message.channel !== undefined) {
        const id = message.channel;
        setTimeout(() => channels.delete(id), 5000);
      }
      if (envelope && envelope.ok) return envelope.value;
      throw envelope ? envelope.error : 'no reply';
    });
  }

  async function listen(event, cb) {
    const id = nextId++;
    await invoke('plugin:event|listen', { event: String(event), handler: id });
    listeners.set(id, { event: String(event), handler: cb });
    return async function unlisten() {
      if (!listeners.delete(id)) return;
      await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  }

  function receive(kind, key, data) {
    let value;
    try {
      value = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (kind === 'event') {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== key) continue;
        try {
          entry.handler(value);
        } catch (e) {
          console.error(e);
        }
      }
    } else if (kind === 'channel') {
      const cb = channels.get(Number(key));
      if (cb) {
        try {
          cb(value);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  Object.defineProperty(window, '__TERVIA__', {
    value: Object.freeze({
      windowLabel: __LABEL__,
      invoke,
      listen,
      events: Object.freeze({
        FOCUS: 'tervia://focus',
        BLUR: 'tervia://blur',
        MOVED: 'tervia://moved',
        RESIZED: 'tervia://resized',
        SCALE_CHANGED: 'tervia://scale-changed',
      }),
      startDragging: () => invoke('plugin:window|start_dragging'),
      openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
      exit: (code) => invoke('plugin:process|exit', { code: code | 0 }),
      restart: () => invoke('plugin:process|restart'),
      checkUpdate: () => invoke('plugin:updater|check'),
      downloadAndInstall: (id, onEvent) =>
        invoke('plugin:updater|download_and_install', { id }, onEvent || (() => {})),
      __receive: receive,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// Without a handler, or with text it cannot parse, the relay leaves the event uncancelled and post
// rejects the call. The shell sees only call.text; the id stays here and is put back on the
// answer, so replies may arrive in any order.
constexpr std::string_view kRelay = R"JS(
(function () {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tervia;
  if (!handler) return;
  const answer = (body) => window.dispatchEvent(new CustomEvent('tervia:reply', { detail: JSON.stringify(body) }));
  window.addEventListener('tervia:call', (e) => {
    let call;
    try {
      call = JSON.parse(e.detail);
    } catch (err) {
      return;
    }
    if (!call || typeof call.text !== 'string') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    handler.postMessage(call.text).then(
      (reply) => answer({ id: call.id, reply }),
      (err) => answer({ id: call.id, error: String(err) }));
  });
})();
)JS";

// At document start there is normally no body yet, so the first check fails and the observer
// repeats it on later changes; whitespace alone does not count as text. Disconnecting before the
// post keeps it to one. An animation frame callback runs before its frame is painted, hence the
// timeout inside it.
constexpr std::string_view kContentWatch = R"JS(
(function () {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.terviaShown;
  if (!handler) return;
  const post = () => handler.postMessage('');
  let observer = null;
  const check = () => {
    if (!document.body || !/\S/.test(document.body.textContent)) return false;
    if (observer) observer.disconnect();
    // A hidden page paints no frames (and runs no animation frames): it reports at once.
    if (document.visibilityState === 'visible') requestAnimationFrame(() => setTimeout(post, 0));
    else post();
    return true;
  };
  if (check()) return;
  observer = new MutationObserver(check);
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

// Listens in the bubbling phase, so a page handler on the link can cancel the click first. Plain
// clicks are left to the navigation policy; a _blank link, or a click with Ctrl or Shift, is taken
// over when its scheme is listed. It needs window.__TERVIA__, so it must run in the page's own
// world.
constexpr std::string_view kOpenerClick = R"JS(
(function () {
  'use strict';
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    const newWindow = a.target === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow) return;
    let url;
    try {
      url = new URL(a.href, window.location.href);
    } catch (err) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    if (window.__TERVIA__) window.__TERVIA__.openUrl(url.href).catch((err) => console.error(err));
  });
})();
)JS";

// WebKitGTK answers a copy key (Ctrl+C, Ctrl+Insert) outside a text field with nothing selected by
// emptying the clipboard; such a press is dropped, so the user's clipboard stays as it was.
constexpr std::string_view kEmptyCopyGuard = R"JS(
(function () {
  'use strict';
  function isCopyKey(e) {
    if (!e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return false;
    return e.key === 'c' || e.key === 'C' || e.key === 'Insert';
  }
  function hasSelection() {
    const el = document.activeElement;
    if (el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement) {
      try {
        if (typeof el.selectionStart === 'number') return el.selectionStart !== el.selectionEnd;
      } catch (err) {}
    }
    const selection = window.getSelection();
    return !!selection && !selection.isCollapsed && selection.toString() !== '';
  }
  window.addEventListener('keydown', function (e) {
    if (isCopyKey(e) && !hasSelection()) e.preventDefault();
  }, true);
})();
)JS";

// The names kind, key and data must match the argument names that send_to_page supplies.
constexpr std::string_view kReceive =
    "if (window.__TERVIA__) window.__TERVIA__.__receive(kind, key, data); return null;";

}  // namespace

std::string bridge_script(std::string_view window_label_json) {
  std::string script(kBridge);
  const std::string_view placeholder = "__LABEL__";
  // The label lands in the script as source text, so it must come with its quotes: "main" gives
  // windowLabel: "main". Only the first __LABEL__ is replaced, and replace throws if there is
  // none.
  script.replace(script.find(placeholder), placeholder.size(), window_label_json);
  return script;
}

// The views point at constants that live as long as the program. create_window joins this script
// and the next into one, which works because each is a closed function call ending in a semicolon.
std::string_view opener_click_script() { return kOpenerClick; }
std::string_view empty_copy_guard_script() { return kEmptyCopyGuard; }
std::string_view relay_script() { return kRelay; }
std::string_view content_watch_script() { return kContentWatch; }
std::string_view receive_function_body() { return kReceive; }

}  // namespace tervia::shell::gtk
