// Checks of the command channel, the page scheme and the opener, run in every window; each result goes
// to the driver through the channel itself ("report").
const shell = window.__TERVIA__;
const label = location.hash.replace(/^#\//, '');

function report(name, ok, detail = '') {
  return shell.invoke('report', { name, ok: Boolean(ok), detail: String(detail) });
}

async function rejects(name, promise, expected) {
  try {
    const value = await promise;
    await report(name, false, `resolved ${JSON.stringify(value)}`);
  } catch (err) {
    await report(name, err === expected, JSON.stringify(err));
  }
}

function nextEvent(records, count) {
  return new Promise((resolve) => {
    const check = () => (records.length >= count ? resolve() : setTimeout(check, 10));
    check();
  });
}

async function channelChecks() {
  const payload = { text: "a'b\"c</script>\u2028\\ ${x} `t`", n: 1.5, list: [1, null, true], nested: { k: 'v' } };
  const echoed = await shell.invoke('echo', payload);
  await report('echo', JSON.stringify(echoed) === JSON.stringify(payload), JSON.stringify(echoed));
  await rejects('plain-failure', shell.invoke('fail_plain'), 'plain failure');
  await rejects('unknown-command', shell.invoke('no_such_command', {}), 'Command no_such_command not found');
  await rejects('granted-unimplemented', shell.invoke('plugin:path|join', {}), 'Command plugin:path|join not found');
  await rejects('ungranted', shell.invoke('plugin:webview|create_webview', {}),
    'Command plugin:webview|create_webview not allowed by ACL');
  await rejects('clipboard-read-ungranted', shell.invoke('plugin:clipboard|read_text', {}),
    'Command plugin:clipboard|read_text not allowed by ACL');

  // Events: the payload arrives unchanged as an argument, never pasted into script text.
  const seen = [];
  const after = [];
  const unlisten = await shell.listen('probe-event', (record) => seen.push(record));
  await shell.listen('probe-after', (record) => after.push(record));
  await shell.invoke('emit_test', { event: 'probe-event', payload });
  await nextEvent(seen, 1);
  const record = seen[0];
  await report('event-payload', JSON.stringify(record.payload) === JSON.stringify(payload) &&
    record.event === 'probe-event', JSON.stringify(record));
  await unlisten();
  await shell.invoke('emit_test', { event: 'probe-event', payload: 'late' });
  await shell.invoke('emit_test', { event: 'probe-after', payload: 1 });
  await nextEvent(after, 1);
  await report('unlisten', seen.length === 1, `${seen.length} records`);
}

function loadFrame(src) {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.addEventListener('load', () => resolve(frame), { once: true });
    frame.src = src;
    document.body.appendChild(frame);
  });
}

async function schemeChecks() {
  // This module script ran, so it was served with a script type. The policy came with the page: the
  // inline script was blocked and reading our own files with fetch is not in connect-src.
  await report('csp-inline-blocked', window.__inlineRan !== true);
  let fetched = 'fetched';
  try {
    await fetch('/assets/probe.js');
  } catch (err) {
    fetched = String(err);
  }
  await report('csp-connect-src', fetched !== 'fetched', fetched);
  // Any path that is not stored is answered with the page.
  for (const path of ['/', '/settings', '/assets/missing-abc.js', '/INDEX.HTML', '/index.html%3Fx']) {
    const frame = await loadFrame(path);
    const doc = frame.contentDocument;
    await report(`fallback ${path}`, doc && doc.getElementById('probe') !== null, doc ? doc.contentType : 'no document');
    frame.remove();
  }
}

async function openerChecks() {
  await rejects('opener-file', shell.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
    'Not allowed to open url file:///etc/passwd');
  await rejects('opener-javascript', shell.invoke('plugin:opener|open_url', { url: 'javascript:alert(1)' }),
    'Not allowed to open url javascript:alert(1)');
  await shell.invoke('plugin:opener|open_url', { url: 'https://example.invalid/a b;touch x' });
  // A new-window link leaves through the opener and the page stays.
  const link = document.createElement('a');
  link.href = 'https://example.invalid/clicked';
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();
  await report('opener-calls-made', true);
}

async function frameCheck() {
  const answers = [];
  window.addEventListener('message', (e) => {
    if (e.data && e.data.probe === 'frame') answers.push(e.data.result);
  });
  const frame = document.createElement('iframe');
  frame.src = '/assets/frame.html';
  document.body.appendChild(frame);
  await nextEvent(answers, 1);
  await report('frame-refused', answers.every((a) => a === 'no handler' || a.startsWith('refused')), answers.join(', '));
}

async function until(test) {
  while (!test()) await new Promise((resolve) => setTimeout(resolve, 20));
}

// The windows share one local storage, which outlives the process image; main restarts the process once
// and then ends it with an exit code.
async function othersDone() {
  for (;;) {
    const done = await shell.invoke('done_windows');
    if (['settings', 'history', 'logs', 'about', 'permissions'].every((l) => done.includes(l))) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function processChecks() {
  const boot = await shell.invoke('boot_count');
  if (boot === 1) {
    localStorage.setItem('probe-from-main', 'kept');
    await until(() => localStorage.getItem('probe-from-permissions') === 'shared');
    await report('storage-shared', true);
    await channelChecks();
    await schemeChecks();
    await openerChecks();
    await frameCheck();
    await othersDone();
    await report('restarting', true);
    await shell.invoke('plugin:process|restart', {});
    await report('restart-returned', false);
    return;
  }
  await report('restarted', boot === 2, `boot ${boot}`);
  await report('storage-survived-restart', localStorage.getItem('probe-from-main') === 'kept');
  await othersDone();
  await report('exiting', true);
  await shell.invoke('plugin:process|exit', { code: 7 });
}

async function main() {
  if (!shell) return;
  await report('whoami', (await shell.invoke('whoami')) === label, label);
  await report('bridge-label', shell.windowLabel === label, shell.windowLabel);
  if (label === 'permissions') localStorage.setItem('probe-from-permissions', 'shared');
  if (label === 'main') {
    await processChecks();
    return;
  }
  if (label === 'settings') {
    await rejects('restart-refused', shell.invoke('plugin:process|restart', {}),
      'Command plugin:process|restart not allowed by ACL');
    await rejects('updater-refused', shell.invoke('plugin:updater|check', {}),
      'Command plugin:updater|check not allowed by ACL');
    await rejects('exit-refused', shell.invoke('plugin:process|exit', { code: 3 }),
      'Command plugin:process|exit not allowed by ACL');
  }
  if (label === 'about') {
    // Granted here; the shell answers it (the name only, no side effect).
    await report('app-name', (await shell.invoke('plugin:app|name', {})) === 'tervia-translator');
  }
  // A navigation away from our pages is refused: the document stays and reports once more.
  if (label === 'history') {
    location.href = 'data:text/html,<p>elsewhere</p>';
    await new Promise((resolve) => setTimeout(resolve, 300));
    await report('navigation-refused', location.protocol === 'tervia:', location.href);
  }
  await report('done', true);
}

main().catch((err) => report('uncaught', false, `${String(err)} ${err && err.stack ? err.stack : ''}`));
