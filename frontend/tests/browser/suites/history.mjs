// The history window: entries, expansion, the storage tab, deletion and clearing, the load-failure dialog,
// text-only rendering and scrolling once the window is capped; both themes and both languages.
import { check, expectText, preferences, ready } from '../harness.mjs'

const XSS = '<img src=x onerror="window.__xss=1">'

const entry = (id, over = {}) => ({
  id,
  source_text: `The quick brown fox jumps over the lazy dog, entry ${id}`,
  translated_text: `敏捷的棕色狐狸跳过了懒狗，第 ${id} 条。\n  第二行保留缩进。`,
  source_lang: 'en',
  target_lang: 'zh-CN',
  provider: id % 2 ? 'openai' : null,
  model: id % 2 ? 'gpt-4.1-mini' : null,
  created_at: `2026-03-${String(1 + (id % 28)).padStart(2, '0')}T0${id % 10}:15:00Z`,
  ...over,
})

// Runs in the page: a small history that the commands read and change, and a window that takes the height
// the page asks for up to `config.maxHeight`.
function historyBackend(config) {
  const rows = config.rows.map((r) => ({ ...r }))
  window.__rows = rows
  const size = () => rows.reduce((n, r) => n + r.source_text.length + r.translated_text.length, 0)
  const a = window.__fakeAnswers
  a.get_history_page = ({ limit, offset }) => {
    if (window.__failPages) throw window.__failPages
    if (config.hang) return new Promise(() => {})
    return rows.slice(offset, offset + limit)
  }
  window.__failPages = config.failPages
  a.get_history_stats = () => ({ count: config.count ?? rows.length, size: config.size ?? size() })
  a.delete_history_entry = ({ id }) => {
    const at = rows.findIndex((r) => r.id === id)
    if (at >= 0) rows.splice(at, 1)
    return at >= 0
  }
  a.clear_history = () => rows.splice(0, rows.length).length
  a.resize_adaptive_window = ({ contentHeight }) => {
    const max = config.maxHeight ?? 2000
    window.__requestedHeight = contentHeight
    return { height: Math.min(contentHeight, max), max_height: max, capped: contentHeight > max }
  }
}

const history = (locale, theme, rows, extra = {}) => ({
  startup: ready,
  label: 'history',
  locale,
  preferences: preferences(locale, theme),
  rows,
  ...extra,
})

// Sizes the viewport as the shell sizes the window: to the last height the page asked for.
async function fitWindow(page, max = 2000) {
  await page.waitForFunction(() => window.__requestedHeight > 0, null, { timeout: 5000 })
  await page.waitForTimeout(150)
  const height = await page.evaluate(() => window.__requestedHeight)
  await page.setViewportSize({ width: 900, height: Math.min(height, max) })
  await page.waitForTimeout(100)
}

const viewport = { width: 900, height: 600 }
const noInjectedElements = async (page) => {
  if (await page.locator('[data-testid=history-view] img').count()) throw new Error('an <img> was created from a text')
  if (await page.evaluate(() => window.__xss)) throw new Error('an injected handler ran')
}

const texts = {
  'zh-CN': { tab: '翻译历史', storage: '存储管理', result: '翻译结果', count: '条', deleted: '已删除', cleared: '历史记录已全部删除', empty: '暂无翻译记录', failed: '读取失败' },
  en: { tab: 'History', storage: 'Storage', result: 'Translation', count: 'entries', deleted: 'Deleted', cleared: 'All history deleted', empty: 'No translations yet', failed: 'Failed to load' },
}

export default async function () {
  const rows = [entry(5, { source_text: `${XSS} looks like markup`, translated_text: `${XSS}\n仍是文字` }), entry(4), entry(3), entry(2), entry(1)]

  for (const theme of ['light', 'dark']) {
    for (const locale of ['zh-CN', 'en']) {
      const tx = texts[locale]
      const tag = `${locale}-${theme}`
      await check(`history-list-${tag}`, history(locale, theme, rows), '/history', async (page) => {
        await page.locator('[data-testid=history-entry]').first().waitFor({ timeout: 10000 })
        await expectText(page, '[data-testid=history-tab-history]', tx.tab)
        if ((await page.locator('[data-testid=history-entry]').count()) !== 5) throw new Error('not five entries')
        await page.locator('[data-testid=history-entry]').first().click()
        await expectText(page, '[data-testid=history-details]', tx.result)
        await expectText(page, '[data-testid=history-translation]', XSS)
        await expectText(page, '[data-testid=history-source]', '<img')
        await noInjectedElements(page)
        // A second entry opened closes the first.
        await page.locator('[data-testid=history-toggle]').nth(1).click()
        if ((await page.locator('[data-testid=history-details]').count()) !== 1) throw new Error('two entries open')
        await page.locator('[data-testid=history-toggle]').nth(1).focus()
        await fitWindow(page)
      }, { viewport, colorScheme: theme, init: historyBackend })

      await check(`history-storage-${tag}`, history(locale, theme, rows), '/history', async (page) => {
        await page.locator('[data-testid=history-entry]').first().waitFor({ timeout: 10000 })
        await page.locator('[data-testid=history-tab-storage]').click()
        await expectText(page, '[data-testid=history-count]', `5 ${tx.count}`)
        await expectText(page, '[data-testid=history-size]', ' B')
        await fitWindow(page)
      }, { viewport, colorScheme: theme, init: historyBackend })
    }
  }

  await check('history-loading-cover', history('zh-CN', 'dark', rows, { hang: true }), '/history', async (page) => {
    await expectText(page, '[data-testid=history-loading]', '正在读取')
    await fitWindow(page)
  }, { viewport, colorScheme: 'dark', init: historyBackend })

  await check('history-empty', history('zh-CN', 'light', []), '/history', async (page) => {
    await expectText(page, '[data-testid=history-empty]', texts['zh-CN'].empty)
    if (await page.locator('[data-testid=history-load-more]').count()) throw new Error('load-more on an empty history')
    await page.locator('[data-testid=history-tab-storage]').click()
    await expectText(page, '[data-testid=history-size]', '0 B')
    if (!(await page.locator('[data-testid=history-clear]').isDisabled())) throw new Error('delete-all enabled with no entries')
    await fitWindow(page)
  }, { viewport, init: historyBackend })

  await check('history-delete-and-clear-en', history('en', 'dark', rows), '/history', async (page) => {
    await page.locator('[data-testid=history-entry]').first().waitFor({ timeout: 10000 })
    await page.locator('[data-testid=history-entry]').nth(1).click()
    await page.locator('[data-testid=history-delete]').click()
    await expectText(page, '[data-testid=toaster]', texts.en.deleted)
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=history-entry]').length === 4)
    if (await page.locator('[data-testid=history-details]').count()) throw new Error('the deleted entry stayed open')
    await page.locator('[data-testid=history-tab-storage]').click()
    await expectText(page, '[data-testid=history-count]', '4 entries')
    await page.locator('[data-testid=history-clear]').click()
    await expectText(page, '[data-testid=toaster]', texts.en.cleared)
    await expectText(page, '[data-testid=history-count]', '0 entries')
    await expectText(page, '[data-testid=history-size]', '0 B')
    await page.locator('[data-testid=history-tab-history]').click()
    await expectText(page, '[data-testid=history-empty]', texts.en.empty)
  }, { viewport, colorScheme: 'dark', init: historyBackend })

  await check('history-delete-failure-zh', history('zh-CN', 'light', rows), '/history', async (page) => {
    await page.evaluate(() => {
      window.__fakeAnswers.delete_history_entry = () => {
        throw { code: 'DATABASE', message_key: 'errors.database', message: 'database is locked', retryable: true }
      }
    })
    await page.locator('[data-testid=history-entry]').first().click()
    await page.locator('[data-testid=history-delete]').click()
    await expectText(page, '[data-testid=toaster]', '删除失败')
    if ((await page.locator('[data-testid=history-entry]').count()) !== 5) throw new Error('an entry went away')
    if (await page.locator('[data-testid=history-load-failed]').count()) throw new Error('a dialog opened')
  }, { viewport, init: historyBackend })

  for (const [locale, theme] of [['zh-CN', 'dark'], ['en', 'light']]) {
    const failing = history(locale, theme, rows, { failPages: '应用状态尚未初始化' })
    await check(`history-load-failed-${locale}-${theme}`, failing, '/history', async (page) => {
      await expectText(page, '[data-testid=history-load-failed]', texts[locale].failed)
      await expectText(page, '[data-testid=history-load-failed]', '应用状态尚未初始化')
      await page.screenshot({ path: `${process.env.TERVIA_SCREENSHOT_DIR ?? 'test-results/browser'}/history-load-failed-${locale}-${theme}-dialog.png` })
      await page.evaluate(() => {
        window.__failPages = undefined
      })
      await page.locator('[data-testid=history-load-retry]').click()
      await page.locator('[data-testid=history-entry]').first().waitFor({ timeout: 5000 })
      if (await page.locator('[data-testid=history-load-failed]').count()) throw new Error('the dialog stayed')
    }, { viewport, colorScheme: theme, init: historyBackend })
  }

  // Fifty entries and more to load: the window reaches its largest height and the page scrolls.
  const many = Array.from({ length: 60 }, (_, i) => entry(60 - i))
  await check('history-capped-scrolls', history('en', 'light', many, { maxHeight: 560 }), '/history', async (page) => {
    await page.locator('[data-testid=history-entry]').first().waitFor({ timeout: 10000 })
    await page.waitForFunction(() => document.documentElement.getAttribute('data-adaptive-window') === 'capped', null, { timeout: 5000 })
    if ((await page.locator('[data-testid=history-entry]').count()) !== 50) throw new Error('not one page of 50')
    await page.setViewportSize({ width: 900, height: 560 })
    const root = page.locator('#app > [data-adaptive-window]')
    const scrolled = await root.evaluate((el) => {
      el.scrollTop = el.scrollHeight
      return { top: el.scrollTop, overflow: getComputedStyle(el).overflowY }
    })
    if (scrolled.top <= 0 || scrolled.overflow !== 'auto') throw new Error(`the capped window does not scroll: ${JSON.stringify(scrolled)}`)
    await page.locator('[data-testid=history-load-more]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=history-entry]').length === 60)
    if (await page.locator('[data-testid=history-load-more]').count()) throw new Error('load-more stayed after the last page')
  }, { viewport: { width: 900, height: 560 }, init: historyBackend })
}
