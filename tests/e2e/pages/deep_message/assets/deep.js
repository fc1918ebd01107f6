// Sends the shell page messages nested far deeper than any reader accepts, as raw text through the channel
// (as a hostile page could); each must be refused as an invalid message, and the channel must keep answering.
const shell = window.__TERVIA__;
const label = location.hash.replace(/^#\//, '');

function report(name, ok, detail = '') {
  return shell.invoke('report', { name, ok: Boolean(ok), detail: String(detail) });
}

let nextId = 1_000_000;
// One raw message text through the bridge's relay; resolves with the shell's answer envelope.
function postRaw(text) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    const onReply = (e) => {
      const answer = JSON.parse(e.detail);
      if (answer.id !== id) return;
      window.removeEventListener('tervia:reply', onReply);
      if ('reply' in answer) resolve(typeof answer.reply === 'string' ? JSON.parse(answer.reply) : answer.reply);
      else reject(answer.error);
    };
    window.addEventListener('tervia:reply', onReply);
    const call = new CustomEvent('tervia:call', { detail: JSON.stringify({ id, text }), cancelable: true });
    if (window.dispatchEvent(call)) reject('the shell bridge is not available');
  });
}

const nested = (levels, open, close) => `{"cmd":"echo","args":{"a":${open.repeat(levels)}1${close.repeat(levels)}}}`;

async function run() {
  const cases = [
    ['arrays-100000', nested(100_000, '[', ']')],
    ['objects-100000', nested(100_000, '{"a":', '}')],
    ['arrays-1000000', nested(1_000_000, '[', ']')],
    ['objects-1000000', nested(1_000_000, '{"a":', '}')],
    ['arrays-512', nested(510, '[', ']')],
  ];
  for (const [name, text] of cases) {
    try {
      const envelope = await postRaw(text);
      const refused = envelope.ok === false && envelope.error === 'invalid command message';
      await report(name, name === 'arrays-512' ? envelope.ok === true : refused, JSON.stringify(envelope).slice(0, 200));
    } catch (err) {
      await report(name, false, String(err));
    }
  }
  const echoed = await shell.invoke('echo', { still: 'answering' });
  await report('after', echoed && echoed.still === 'answering', JSON.stringify(echoed));
  await report('done', true);
}

if (label === 'main') run().catch((err) => report('done', false, String(err)));
