// Shared pieces of the headless-Chromium suites: a loopback server for the built pages (sent with the
// shell's content policy), the browser, a fake shell bridge installed before the page runs, and `check`,
// which opens one page, runs its assertions and keeps a screenshot. Screenshots go to TERVIA_SCREENSHOT_DIR
// (default test-results/browser).
import { createServer } from 'node:http'
import { mkdirSync, readFileSync, existsSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { chromium } from 'playwright-core'

export const root = resolve(import.meta.dirname, '../..')
const dist = resolve(process.env.TERVIA_PAGES_DIST ?? join(root, 'dist'))
export const shots = resolve(process.env.TERVIA_SCREENSHOT_DIR ?? join(root, 'test-results/browser'))
const chromiumPath = process.env.TERVIA_CHROMIUM ?? '/usr/bin/chromium'

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no built pages in ${dist}; run npm run build first`)
  process.exit(1)
}
mkdirSync(shots, { recursive: true })

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' }
// The policy the shell sends with the page: the configuration's directives plus "script-src 'self'" (the
// page has no inline script, so no hashes), so a script that needs eval or inline code fails here too.
const config = JSON.parse(readFileSync(resolve(root, '../app.config.json'), 'utf8'))
const policy = [
  ...Object.entries(config.app.security.csp).map(([name, sources]) => [name, ...sources].join(' ')),
  "script-src 'self'",
].join('; ')

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
  const file = join(dist, path === '/' ? 'index.html' : path)
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end()
    return
  }
  const type = types[extname(file)] ?? 'application/octet-stream'
  const headers = { 'Content-Type': type }
  if (type === 'text/html') headers['Content-Security-Policy'] = policy
  res.writeHead(200, headers).end(readFileSync(file))
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const base = `http://127.0.0.1:${server.address().port}`

export const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
})
// playwright starts the browser on a fresh temporary profile of its own.

// Runs in the page before any of its scripts: a stand-in for the shell's bridge object.
function fakeBridge(config) {
  const calls = []
  window.__fakeCalls = calls
  const listeners = new Map()
  let nextId = 1
  const answers = {
    get_startup_status: () => config.startup,
    get_app_preferences: () => config.preferences,
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    // Only some windows may restart the process; the others are refused by the shell.
    'plugin:process|restart': () => {
      if (!config.mayRestart) throw 'plugin:process|restart not allowed on this window'
      window.__restarts = (window.__restarts ?? 0) + 1
      return null
    },
  }
  // Static replies a suite adds or replaces: { command: value } or { command: { __error: value } }.
  for (const [cmd, value] of Object.entries(config.answers ?? {})) {
    answers[cmd] = () => {
      if (value && typeof value === 'object' && '__error' in value) throw value.__error
      return value
    }
  }
  // Suites may also replace answers from the page (window.__fakeAnswers[cmd] = (args) => value).
  window.__fakeAnswers = answers
  // Counts the page loads of this tab, so a reload can be told from a first load.
  sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') ?? 0) + 1))
  const invoke = async (cmd, args = {}) => {
    calls.push(cmd)
    const answer = answers[cmd]
    if (!answer) throw `Command ${cmd} not found`
    const value = await answer(args)
    return value === undefined ? null : value
  }
  window.__TERVIA__ = {
    windowLabel: config.label ?? 'main',
    invoke,
    async listen(event, handler) {
      const id = nextId++
      await invoke('plugin:event|listen', { event, handler: id })
      listeners.set(id, { event, handler })
      return async () => {
        if (listeners.delete(id)) await invoke('plugin:event|unlisten', { event, eventId: id })
      }
    },
    events: { FOCUS: 'tervia://focus', BLUR: 'tervia://blur', MOVED: 'tervia://moved', RESIZED: 'tervia://resized', SCALE_CHANGED: 'tervia://scale-changed' },
  }
  window.__fakeEmit = (event, payload, from = config.label ?? 'main') => {
    for (const entry of [...listeners.values()]) if (entry.event === event) entry.handler({ event, id: 0, windowLabel: from, payload })
  }
  if (config.locale) localStorage.setItem('app-locale', config.locale)
}

export const preferences = (locale, theme = 'dark') => ({
  theme,
  primary_target: 'zh-CN',
  secondary_target: 'en',
  locale,
  hotkey_double_copy: true,
  hotkey_alt_space: true,
})

let passed = 0
let failed = 0

// Opens `route` with the fake bridge built from `config` (null: outside the shell) and runs `assert(page)`.
// Options: viewport, colorScheme, reducedMotion, init (a function run in the page after the bridge, given config).
export async function check(name, config, route, assert, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 800, height: 600 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  })
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Command .* not found/.test(m.text())) problems.push(`console: ${m.text()}`)
  })
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`))
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`)
  })
  if (config) await page.addInitScript(fakeBridge, config)
  if (config && options.init) await page.addInitScript(options.init, config)
  try {
    await page.goto(`${base}/index.html#${route}`)
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: 15000 })
    await assert(page)
    await page.screenshot({ path: join(shots, `${name}.png`) })
    if (problems.length) throw new Error(problems.join('\n'))
    passed += 1
    console.log(`ok     ${name}`)
  } catch (error) {
    failed += 1
    console.log(`FAILED ${name}\n  ${String(error?.message ?? error).split('\n').join('\n  ')}`)
    await page.screenshot({ path: join(shots, `${name}.failed.png`) }).catch(() => {})
  } finally {
    await context.close()
  }
}

export const expectText = async (page, selector, text) => {
  const locator = page.locator(selector)
  await locator.first().waitFor({ timeout: 10000 })
  const got = (await locator.first().innerText()).trim()
  if (!got.includes(text)) throw new Error(`${selector}: expected "${text}", got "${got}"`)
}

export const ready = { status: 'ready' }

export function finish() {
  server.close()
  return { passed, failed }
}
