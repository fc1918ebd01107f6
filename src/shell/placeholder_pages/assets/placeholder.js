// Stand-in page until the front end is built: polls the start-up status through the shell's bridge and
// shows it, so the windows and the command channel can be checked end to end.
const app = document.getElementById('app');
const shell = window.__TERVIA__;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function poll() {
  for (;;) {
    try {
      const status = await shell.invoke('get_startup_status', {});
      show('status', status.status);
      app.dataset.status = status.status;
      if (status.status === 'failed' && status.error) {
        show('error', `${status.error.code}: ${status.error.message} ${status.error.detail}`);
      }
      if (status.status !== 'initializing') return;
    } catch (err) {
      show('status', `error: ${typeof err === 'string' ? err : JSON.stringify(err)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

if (shell) {
  show('label', shell.windowLabel);
  poll();
} else {
  show('status', 'outside the shell');
}
