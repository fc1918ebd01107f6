// A page without text until its script says so, in every window: main first asks the about window to show,
// then holds its own text until the test opens the gate; each page's text then shows its label.
const shell = window.__TERVIA__;
const label = location.hash.replace(/^#\//, '');

function report(name, ok, detail = '') {
  return shell.invoke('report', { name, ok: Boolean(ok), detail: String(detail) });
}

const pause = () => new Promise((resolve) => setTimeout(resolve, 20));

async function main() {
  await report('whoami', (await shell.invoke('whoami')) === label, label);
  if (label === 'main') {
    await shell.invoke('show_window', { label: 'about' });
    await report('asked-about', true);
    while (!(await shell.invoke('gate_open'))) await pause();
  }
  document.body.textContent = `page ${label}`;
  await report('done', true);
}

main().catch((err) => report('uncaught', false, String(err)));
