// Page cost of a translation stream in the main window: headless Chromium with the fake bridge, the built
// pages, the mounted view and its session. N chunk events go through the bridge's event path into the
// session, the reducer and the view, and the time until the last one is painted is divided by N, less the
// same delivery with nobody listening. Two deliveries:
//   script  each chunk, then the page's own work for it (reducer, reactivity, the view's patch), back to
//           back: the page's cost per chunk, without the once-a-frame layout of the growing text
//   tasks   one chunk per task, as the shell's bridge delivers events: frames (and the layout of all the
//           text shown so far) come in between, so this grows with the length of the text
// Runs 1,000 and 10,000 chunks to show whether the cost per chunk stays flat, and counts the height
// reports of each burst (one is the aim: 20 ms after the last chunk). First, the cost of one chunk by the
// length already shown (1k, 20k, 100k characters): the chunk's script and a forced layout of the result.
//
// Usage: node bench/main_window_stream.mjs [pages folder, default build/debug/frontend-dist] [runs, default 3]
import { resolve } from 'node:path'

const root = resolve(import.meta.dirname, '..')
process.env.TERVIA_PAGES_DIST = resolve(process.argv[2] ?? resolve(root, 'build/debug/frontend-dist'))
process.env.TERVIA_SCREENSHOT_DIR ??= resolve(root, 'build/bench-screenshots')
const runs = Number(process.argv[3] ?? 3)
const { check, finish, browser, preferences, ready } = await import('../frontend/tests/browser/harness.mjs')

const profile = { id: 'fake', display_name: 'Fake', active: true, model: 'm', api_key_configured: true, available_models: [], supports_base_url: true, is_preset: false, api_key_optional: false, default_base_url: null }
const config = {
  startup: ready,
  preferences: preferences('zh-CN'),
  answers: {
    get_active_provider_status: { configured: true, profile },
    get_main_pinned: false,
    resize_main_window: null,
    cancel_translation: false,
    cancel_speech: false,
  },
}

// Runs in the page: starts a translation, then feeds `count` chunks one task apart and resolves once
// the last one has been painted, with the time taken and the height reports made meanwhile.
async function feed([count, baseline, mode]) {
  let n = 0
  window.__fakeAnswers.start_translation = () => {
    n += 1
    return { request_id: `R${n}`, detected_source_lang: 'en', target_lang: 'zh-CN', provider: 'fake', model: 'm' }
  }
  window.__fakeEmit('main-show', `text ${Math.random()}`)
  while (n === 0) await new Promise((r) => setTimeout(r, 5))
  await new Promise((r) => setTimeout(r, 50))
  const id = `R${n}`
  const event = baseline ? 'nobody-listens' : 'translation://event'
  const send = (type, data) => window.__fakeEmit(event, { type, data: { request_id: id, ...data } })
  send('started', { sequence: 0, provider: 'fake', model: 'm', detected_source_lang: 'en', target_lang: 'zh-CN' })
  const resizesBefore = window.__fakeCalls.filter((c) => c === 'resize_main_window').length
  const channel = new MessageChannel()
  const t0 = performance.now()
  if (mode === 'script') {
    for (let i = 1; i <= count; i += 1) {
      send('chunk', { sequence: i, content: i % 12 === 0 ? 'word\n' : 'word ' })
      await Promise.resolve()
    }
  } else {
    await new Promise((done) => {
      let i = 0
      channel.port1.onmessage = () => {
        i += 1
        send('chunk', { sequence: i, content: i % 12 === 0 ? 'word\n' : 'word ' })
        if (i < count) channel.port2.postMessage(0)
        else done()
      }
      channel.port2.postMessage(0)
    })
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  const elapsed = performance.now() - t0
  const shown = baseline ? count * 5 : document.querySelector('[data-testid=result-text]').textContent.length
  await new Promise((r) => setTimeout(r, 100))
  const resizes = window.__fakeCalls.filter((c) => c === 'resize_main_window').length - resizesBefore
  channel.port1.close()
  return { elapsed, shown, resizes }
}

// Runs in the page: grows the result to `length` characters in large chunks, then appends `samples` chunks
// of one word, each followed by a forced layout of the result, and returns the milliseconds each took (the
// page's work for the chunk and the layout of the text shown, without the wait for the next frame).
async function perChunkAtLength([length, samples]) {
  let n = 0
  window.__fakeAnswers.start_translation = () => {
    n += 1
    return { request_id: `R${n}`, detected_source_lang: 'en', target_lang: 'zh-CN', provider: 'fake', model: 'm' }
  }
  window.__fakeEmit('main-show', `text ${Math.random()}`)
  while (n === 0) await new Promise((r) => setTimeout(r, 5))
  await new Promise((r) => setTimeout(r, 50))
  const send = (type, data) => window.__fakeEmit('translation://event', { type, data: { request_id: `R${n}`, ...data } })
  send('started', { sequence: 0, provider: 'fake', model: 'm', detected_source_lang: 'en', target_lang: 'zh-CN' })
  const block = ('word '.repeat(11) + 'word\n').repeat(16)
  let sequence = 0
  for (let shown = 0; shown < length; shown += block.length) send('chunk', { sequence: ++sequence, content: block })
  const result = document.querySelector('[data-testid=result-text]')
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  const times = []
  for (let i = 0; i < samples; i += 1) {
    const t0 = performance.now()
    send('chunk', { sequence: ++sequence, content: 'word ' })
    result.getBoundingClientRect()
    void document.body.offsetHeight
    times.push(performance.now() - t0)
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
  }
  return { times, shown: result.textContent.length }
}

const pct = (xs, p) => {
  const sorted = [...xs].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))]
}
const lengths = {}
for (const length of [1000, 20000, 100000]) {
  await check(`bench-stream-length-${length}`, config, '/main', async (page) => {
    await page.locator('[data-testid=main-container]').waitFor({ timeout: 10000 })
    await page.waitForFunction(() => window.__fakeCalls.includes('resize_main_window'), null, { timeout: 10000 })
    const r = await page.evaluate(perChunkAtLength, [length, 40])
    if (r.shown < length) throw new Error(`only ${r.shown} characters shown`)
    lengths[length] = r.times
  }, { viewport: { width: 600, height: 800 } })
}

const results = {}
for (const mode of ['script', 'tasks']) {
  for (const count of [1000, 10000]) {
    for (const baseline of [true, false]) {
      for (let run = 0; run < runs; run += 1) {
        const key = `${mode} ${count} ${baseline ? 'delivery' : 'page'}`
        await check(`bench-stream-${key.replaceAll(' ', '-')}-${run}`, config, '/main', async (page) => {
          await page.locator('[data-testid=main-container]').waitFor({ timeout: 10000 })
          await page.waitForFunction(() => window.__fakeCalls.includes('resize_main_window'), null, { timeout: 10000 })
          const r = await page.evaluate(feed, [count, baseline, mode])
          if (r.shown < count * 5) throw new Error(`only ${r.shown} characters shown`)
          ;(results[key] ??= []).push({ ...r, count })
        }, { viewport: { width: 600, height: 800 } })
      }
    }
  }
}
await browser.close()
finish()

for (const [length, times] of Object.entries(lengths)) {
  console.log(`one chunk at ${String(length).padStart(6)} characters shown, ms (chunk + layout): min ${pct(times, 0).toFixed(2)} p50 ${pct(times, 0.5).toFixed(2)} p95 ${pct(times, 0.95).toFixed(2)} max ${pct(times, 1).toFixed(2)}`)
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const per = (key) => median(results[key].map((r) => (r.elapsed * 1000) / r.count))
for (const mode of ['script', 'tasks']) {
  for (const count of [1000, 10000]) {
    const base = per(`${mode} ${count} delivery`)
    const full = per(`${mode} ${count} page`)
    const reports = results[`${mode} ${count} page`].map((r) => r.resizes).join(',')
    console.log(`${mode.padEnd(6)} chunks=${String(count).padEnd(5)} us/chunk: delivery=${base.toFixed(1)} total=${full.toFixed(1)} page=${(full - base).toFixed(1)}  height reports per burst: ${reports}`)
  }
}
