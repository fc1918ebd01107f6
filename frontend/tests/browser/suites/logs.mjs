// The logs window: levels and their colours, the total, the footer's switches, clearing, text-only
// messages, and a capped window that scrolls and follows new lines; both themes and both languages.
import { check, expectText, preferences, ready } from '../harness.mjs'

const XSS = '<img src=x onerror="window.__xss=1">'

// Runs in the page: a log that grows when the test asks, and a window that takes the height the page asks
// for up to `config.maxHeight`.
function logsBackend(config) {
  let n = 0
  const line = (level, message) => {
    n += 1
    const s = String(n % 60).padStart(2, '0')
    return { timestamp: `2026-03-04 05:06:${s}.${String(n).padStart(3, '0')}`, level, message }
  }
  const log = config.seed.map(([level, message]) => line(level, message))
  window.__log = log
  window.__addLines = (count) => {
    for (let i = 0; i < count; i += 1) log.push(line('INFO', `新的一行 new line ${n + 1}`))
  }
  const a = window.__fakeAnswers
  a.get_logs = () => log.map((e) => ({ ...e }))
  a.clear_logs = () => {
    log.splice(0, log.length)
  }
  a.resize_adaptive_window = ({ contentHeight }) => {
    const max = config.maxHeight ?? 2000
    window.__requestedHeight = contentHeight
    return { height: Math.min(contentHeight, max), max_height: max, capped: contentHeight > max }
  }
}

const seed = [
  ['INFO', '应用启动中...'],
  ['INFO', '应用初始化完成'],
  ['DEBUG', 'keyboard listener: XInput 2.2 available'],
  ['ERROR', '翻译失败: connection refused (127.0.0.1:9)'],
  ['WARN', `a level the page does not know, and markup as text: ${XSS}`],
  ['INFO', 'A long line that has to wrap inside the log box without pushing the window wider than it is: ' + 'lorem ipsum '.repeat(12)],
]

const logs = (locale, theme, extra = {}) => ({
  startup: ready,
  label: 'logs',
  locale,
  preferences: preferences(locale, theme),
  seed,
  ...extra,
})

async function fitWindow(page) {
  await page.waitForFunction(() => window.__requestedHeight > 0, null, { timeout: 5000 })
  await page.waitForTimeout(150)
  const height = await page.evaluate(() => window.__requestedHeight)
  await page.setViewportSize({ width: 900, height })
  await page.waitForTimeout(100)
}

const viewport = { width: 900, height: 600 }
const texts = {
  'zh-CN': { title: '应用日志', total: '共 6 条日志', on: '自动刷新已开启', off: '自动刷新已关闭', empty: '暂无日志', zero: '共 0 条日志' },
  en: { title: 'App logs', total: '6 logs total', on: 'Auto refresh enabled', off: 'Auto refresh disabled', empty: 'No logs yet', zero: '0 logs total' },
}

export default async function () {
  for (const theme of ['light', 'dark']) {
    for (const locale of ['zh-CN', 'en']) {
      const tx = texts[locale]
      await check(`logs-${locale}-${theme}`, logs(locale, theme), '/logs', async (page) => {
        await page.locator('[data-testid=log-row]').first().waitFor({ timeout: 10000 })
        await expectText(page, '[data-testid=logs-view]', tx.title)
        await expectText(page, '[data-testid=logs-total]', tx.total)
        await expectText(page, '[data-testid=logs-refresh-state]', tx.on)
        const levels = await page.locator('[data-testid=log-row]').evaluateAll((rows) => rows.map((r) => r.dataset.level))
        if (levels.join() !== 'INFO,INFO,DEBUG,ERROR,WARN,INFO') throw new Error(`rows ${levels}`)
        if (await page.locator('[data-testid=logs-view] img').count()) throw new Error('an <img> was created from a message')
        if (await page.evaluate(() => window.__xss)) throw new Error('an injected handler ran')
        await expectText(page, '[data-testid=logs-box]', '<img src=x')
        // Nothing wider than the window.
        const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)
        if (wide) throw new Error('the page is wider than the window')
        await page.keyboard.press('Tab')
        await fitWindow(page)
      }, { viewport, colorScheme: theme, init: logsBackend })
    }
  }

  await check('logs-switches-and-clear-en', logs('en', 'dark'), '/logs', async (page) => {
    await page.locator('[data-testid=log-row]').first().waitFor({ timeout: 10000 })
    // The label toggles its box too.
    await page.locator('label[for=auto-refresh]').click()
    await expectText(page, '[data-testid=logs-refresh-state]', texts.en.off)
    const reads = () => page.evaluate(() => window.__fakeCalls.filter((c) => c === 'get_logs').length)
    const before = await reads()
    await page.evaluate(() => window.__addLines(2))
    await page.waitForTimeout(2500)
    if ((await reads()) !== before) throw new Error('a tick read the log with auto-refresh off')
    await expectText(page, '[data-testid=logs-total]', '6 logs total')
    await page.locator('[data-testid=logs-refresh]').click()
    await expectText(page, '[data-testid=logs-total]', '8 logs total')
    await page.locator('[data-testid=logs-clear]').click()
    await expectText(page, '[data-testid=logs-empty]', texts.en.empty)
    await expectText(page, '[data-testid=logs-total]', texts.en.zero)
    await fitWindow(page)
  }, { viewport, colorScheme: 'dark', init: logsBackend })

  await check('logs-empty-zh', logs('zh-CN', 'light', { seed: [] }), '/logs', async (page) => {
    await expectText(page, '[data-testid=logs-empty]', texts['zh-CN'].empty)
    await expectText(page, '[data-testid=logs-total]', texts['zh-CN'].zero)
    await fitWindow(page)
  }, { viewport, init: logsBackend })

  // A long log in a capped window: the page scrolls, follows new lines at the bottom, and lets go once the
  // reader scrolls up.
  const long = Array.from({ length: 80 }, (_, i) => ['INFO', `line ${i + 1}`])
  await check('logs-capped-follows', logs('en', 'light', { seed: long, maxHeight: 500 }), '/logs', async (page) => {
    await page.setViewportSize({ width: 900, height: 500 })
    await page.waitForFunction(() => document.documentElement.getAttribute('data-adaptive-window') === 'capped', null, { timeout: 5000 })
    const root = page.locator('#app > [data-adaptive-window]')
    const distance = () => root.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
    await page.evaluate(() => window.__addLines(3))
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 83, null, { timeout: 5000 })
    await page.waitForFunction(() => {
      const el = document.querySelector('#app > [data-adaptive-window]')
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2
    }, null, { timeout: 5000 })
    await page.mouse.move(450, 250)
    await page.mouse.wheel(0, -400)
    await page.waitForFunction(() => document.querySelector('[data-testid=logs-auto-scroll]')?.dataset.state === 'unchecked', null, { timeout: 5000 })
    await page.evaluate(() => window.__addLines(2))
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 85, null, { timeout: 5000 })
    if ((await distance()) < 50) throw new Error('the page followed new lines with auto-scroll off')
    // Ticked without scrolling the box into view first: the jump to the bottom is the page's own.
    await page.locator('[data-testid=logs-auto-scroll]').evaluate((el) => el.click())
    await page.waitForFunction(() => {
      const el = document.querySelector('#app > [data-adaptive-window]')
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2
    }, null, { timeout: 5000 })
  }, { viewport: { width: 900, height: 500 }, init: logsBackend })
}
