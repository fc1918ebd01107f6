// Runs inside a frame of the page: tries to reach the command channel and tells the page what happened.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tervia;
const tell = (result) => window.parent.postMessage({ probe: 'frame', result }, '*');
if (!handler) {
  tell('no handler');
} else {
  handler
    .postMessage(JSON.stringify({ cmd: 'whoami', args: {} }))
    .then((reply) => tell(`answered ${JSON.stringify(reply)}`), (err) => tell(`refused ${String(err)}`));
}
if (window.__TERVIA__) tell('bridge object present');
