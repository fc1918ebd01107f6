// The main translator window in headless Chromium with the fake bridge: its layout rules (the source box
// stops growing at 20rem, at the window's cap the box gives up height before the result, the result follows
// a stream to its end), Escape over the provider dialog, provider text shown as text, and screenshots in
// both themes and both interface languages.
import { check, expectText, preferences, ready } from '../harness.mjs'

const profile = {
  id: 'openai',
  display_name: 'OpenAI',
  active: true,
  model: 'gpt-4.1-mini',
  base_url: null,
  api_key_configured: true,
  available_models: [],
  supports_base_url: false,
  is_preset: true,
  api_key_optional: false,
  default_base_url: null,
}
const answers = (over = {}) => ({
  get_active_provider_status: { configured: true, profile },
  get_main_pinned: false,
  resize_main_window: null,
  hide_window: null,
  cancel_translation: false,
  cancel_speech: false,
  ...over,
})
const config = (locale = 'zh-CN', theme = 'dark', over = {}) => ({
  startup: ready,
  locale,
  preferences: preferences(locale, theme),
  answers: answers(over),
})

// Replies to start_translation with an id and lets the page emit events for it.
function streamingBridge() {
  window.__starts = []
  window.__fakeAnswers.start_translation = (args) => {
    const request_id = `req-${window.__starts.length + 1}`
    window.__starts.push(args.request)
    return { request_id, detected_source_lang: 'en', target_lang: 'zh-CN', provider: 'openai', model: 'gpt-4.1-mini' }
  }
  window.__send = (type, data) => window.__fakeEmit('translation://event', { type, data })
}

const mounted = (page) => page.locator('[data-testid=main-container]').waitFor({ timeout: 10000 })
const settled = (page) =>
  page.waitForFunction(() => window.__fakeCalls.includes('resize_main_window'), null, { timeout: 10000 })

async function showText(page, text) {
  await page.evaluate((t) => window.__fakeEmit('main-show', t), text)
  await page.waitForFunction(() => window.__starts?.length > 0, null, { timeout: 5000 })
}

async function stream(page, id, pieces, finish = true) {
  await page.evaluate(
    ({ id, pieces, finish }) => {
      window.__send('started', { request_id: id, sequence: 0, provider: 'openai', model: 'gpt-4.1-mini', detected_source_lang: 'en', target_lang: 'zh-CN' })
      pieces.forEach((content, i) => window.__send('chunk', { request_id: id, sequence: i + 1, content }))
      if (finish) window.__send('completed', { request_id: id, sequence: pieces.length + 1, full_translation: pieces.join('') })
    },
    { id, pieces, finish },
  )
}

export default async function () {
  await check('main-box-growth-stops-at-20rem', config(), '/main', async (page) => {
    await mounted(page)
    await settled(page)
    const box = page.locator('[data-testid=source-text]')
    const height = () => box.evaluate((el) => el.getBoundingClientRect().height)
    const empty = await height()
    if (Math.round(empty) !== 80) throw new Error(`an empty box is ${empty}px high, expected 5rem`)
    await box.fill(Array.from({ length: 8 }, (_, i) => `line ${i + 1}`).join('\n'))
    const eight = await height()
    if (!(eight > empty && eight < 320)) throw new Error(`eight lines give ${eight}px`)
    await box.fill(Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).join('\n'))
    const forty = await height()
    if (Math.round(forty) !== 320) throw new Error(`forty lines give ${forty}px, expected 20rem`)
    const scrolls = await box.evaluate((el) => el.scrollHeight > el.clientHeight)
    if (!scrolls) throw new Error('the box does not scroll beyond 20rem')
  }, { viewport: { width: 600, height: 1000 } })

  // Main at its cap on a 1366×768 screen (80 %: 614 px): a long text and a long translation. The box gives
  // up height first, down to four lines, so the result keeps at least six; the page asks for the uncut height.
  await check('main-capped-long-text-1366x768', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await page.evaluate(() => {
      window.__heights = []
      window.__fakeAnswers.resize_main_window = (args) => {
        window.__heights.push(args.height)
        return null
      }
    })
    await settled(page)
    const source = Array.from({ length: 30 }, (_, i) => `Line ${i + 1} of a long source text`).join('\n')
    await showText(page, source)
    await stream(page, 'req-1', Array.from({ length: 40 }, (_, i) => `译文第 ${i + 1} 行\n`))
    await page.locator('[data-testid=copy-button]').waitFor({ timeout: 5000 })
    await page.waitForFunction(() => window.__heights.at(-1) > 700, null, { timeout: 5000 })
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    const got = await page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect()
      return {
        box: rect('[data-testid=source-text]').height,
        result: rect('[data-testid=result-container]'),
        page: document.scrollingElement.scrollHeight,
        view: window.innerHeight,
      }
    })
    if (got.box > 4 * 20 + 18 + 1) throw new Error(`the box keeps ${got.box}px`)
    if (got.box < 4 * 20 + 16) throw new Error(`the box shrank to ${got.box}px, under four lines`)
    if (got.result.height < 6 * 24) throw new Error(`the result shows ${got.result.height}px, under six lines`)
    if (got.result.bottom > got.view || got.page > got.view + 1) throw new Error(`the content runs below the window: ${JSON.stringify(got)}`)
    // Fitting again (a resize of the window) leaves both areas where the user scrolled them, also a box
    // whose text would fit it uncut.
    await page.locator('[data-testid=source-text]').fill(Array.from({ length: 15 }, (_, i) => `line ${i + 1}`).join('\n'))
    const kept = await page.evaluate(() => {
      const box = document.querySelector('[data-testid=source-text]')
      const result = document.querySelector('[data-testid=result-container]')
      box.scrollTop = 100
      result.scrollTop = 50
      window.dispatchEvent(new Event('resize'))
      return [box.scrollTop, result.scrollTop]
    })
    if (kept[0] !== 100 || kept[1] !== 50) throw new Error(`a new fit scrolled the box to ${kept[0]} and the result to ${kept[1]}`)
  }, { viewport: { width: 600, height: 614 } })

  await check('main-result-follows-stream', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await settled(page)
    await showText(page, 'A long text')
    const lines = Array.from({ length: 60 }, (_, i) => `译文第 ${i + 1} 行\n`)
    await stream(page, 'req-1', lines.slice(0, 30), false)
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid=result-container]')
      return el && el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 2
    }, null, { timeout: 5000 })
    const height = await page.locator('[data-testid=result-container]').evaluate((el) => el.clientHeight)
    if (height > 320) throw new Error(`the result area is ${height}px high`)
    await page.evaluate(() => {
      for (let i = 31; i <= 60; i += 1) window.__send('chunk', { request_id: 'req-1', sequence: i, content: `译文第 ${i} 行\n` })
    })
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid=result-container]')
      return el.textContent.includes('第 60 行') && el.scrollTop + el.clientHeight >= el.scrollHeight - 2
    }, null, { timeout: 5000 })
    // After the end the position is left alone.
    await page.evaluate(() => {
      document.querySelector('[data-testid=result-container]').scrollTop = 0
      window.__send('completed', { request_id: 'req-1', sequence: 61, full_translation: document.querySelector('[data-testid=result-text]').textContent + 'end' })
    })
    await page.locator('[data-testid=copy-button]').waitFor({ timeout: 5000 })
    const top = await page.locator('[data-testid=result-container]').evaluate((el) => el.scrollTop)
    if (top !== 0) throw new Error(`a finished result scrolled to ${top}`)
  })

  // Providers send the last chunk and the end about a millisecond apart: both land before the next frame.
  await check('main-result-follows-stream-to-its-end', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await settled(page)
    await showText(page, 'A long text')
    await page.evaluate(async () => {
      const flush = async () => {
        for (let i = 0; i < 5; i += 1) await Promise.resolve()
      }
      window.__send('started', { request_id: 'req-1', sequence: 0, provider: 'openai', model: 'gpt-4.1-mini', detected_source_lang: 'en', target_lang: 'zh-CN' })
      let text = ''
      for (let i = 1; i <= 60; i += 1) {
        text += `译文第 ${i} 行\n`
        window.__send('chunk', { request_id: 'req-1', sequence: i, content: `译文第 ${i} 行\n` })
        await flush()
      }
      window.__send('completed', { request_id: 'req-1', sequence: 61, full_translation: text })
    })
    await page.locator('[data-testid=copy-button]').waitFor({ timeout: 5000 })
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    const where = await page.locator('[data-testid=result-container]').evaluate((el) => [el.scrollTop + el.clientHeight, el.scrollHeight])
    if (!(where[1] > where[0] - 2 && where[0] >= where[1] - 2)) throw new Error(`the end is out of view: shown to ${where[0]} of ${where[1]}`)
  })

  await check('main-escape-over-dialog-hides', config('zh-CN', 'dark', { get_active_provider_status: { configured: false, profile: null } }), '/main', async (page) => {
    await mounted(page)
    await page.locator('[data-testid=provider-dialog]').waitFor({ timeout: 5000 })
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => window.__fakeCalls.includes('hide_window'), null, { timeout: 5000 })
  })

  await check('main-html-shows-as-text', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await settled(page)
    await showText(page, '<b>bold</b>')
    const html = '<img src=x onerror="window.__pwned=1"><b>粗体</b>'
    await stream(page, 'req-1', [html])
    await page.locator('[data-testid=copy-button]').waitFor({ timeout: 5000 })
    await expectText(page, '[data-testid=result-text]', html)
    const injected = await page.evaluate(() => document.querySelector('[data-testid=result-text] img, [data-testid=result-text] b') !== null || window.__pwned === 1)
    if (injected) throw new Error('the translation was rendered as HTML')
    // The stream was appended as text straight into the block, in no element of its own.
    const wrapped = await page.evaluate(() => document.querySelector('[data-testid=result-text]').children.length)
    if (wrapped) throw new Error(`the result text sits in ${wrapped} element(s)`)
    const source = await page.locator('[data-testid=source-text]').inputValue()
    if (source !== '<b>bold</b>') throw new Error(`the box holds ${source}`)
  })

  await check('main-refuses-what-it-cannot-translate', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await settled(page)
    // A copy the program did not hand over: the reason, an empty box, no translation.
    const toast = (text) =>
      page.waitForFunction((t) => document.querySelector('[data-testid=toaster]')?.innerText.includes(t), text, { timeout: 10000 })
    await page.evaluate(() => window.__fakeEmit('main-show', { refused: 'too_long' }))
    await toast('输入文本过长，最多 100000 个字符')
    // A paste of 5,000,000 characters into the box is refused whole, with the same message.
    const box = page.locator('[data-testid=source-text]')
    await box.focus()
    const prevented = await page.evaluate(() => {
      const data = new DataTransfer()
      data.setData('text/plain', 'x'.repeat(5_000_000))
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true })
      document.querySelector('[data-testid=source-text]').dispatchEvent(event)
      return event.defaultPrevented
    })
    if (!prevented) throw new Error('the paste was let through')
    await page.evaluate(() => window.__fakeEmit('main-show', { refused: 'nul' }))
    await toast('复制的文本包含空字符 (NUL)，无法翻译')
    if ((await box.inputValue()) !== '') throw new Error('the box took text')
    const starts = await page.evaluate(() => window.__starts.length)
    if (starts) throw new Error(`${starts} translation(s) started`)
  })

  await check('main-target-select', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await page.evaluate(() => {
      window.__fakeAnswers.set_main_pinned = () => null
    })
    await settled(page)
    await showText(page, 'Good morning')
    // The backend's targets (reply, then the started event) move the select without a new start.
    await stream(page, 'req-1', ['早上好'])
    await expectText(page, '[data-testid=target-select]', '简体中文')
    // A later call marks the point by which a select change would have asked for a translation.
    await page.locator('[data-testid=pin-button]').click()
    await page.waitForFunction(() => window.__fakeCalls.includes('set_main_pinned'), null, { timeout: 5000 })
    const starts = await page.evaluate(() => window.__fakeCalls.filter((c) => c === 'start_translation').length)
    if (starts !== 1) throw new Error(`${starts} translations started without a choice`)
    // The user's choice re-sends the text from the detected language.
    await page.locator('[data-testid=target-select]').click()
    await page.locator('[role=option][data-value=ja]').click()
    await page.waitForFunction(() => window.__starts.length === 2, null, { timeout: 5000 })
    const request = await page.evaluate(() => window.__starts[1])
    const want = JSON.stringify({ text: 'Good morning', language: { mode: 'specified', source_lang: 'en', target_lang: 'ja' } })
    if (JSON.stringify(request) !== want) throw new Error(`sent ${JSON.stringify(request)}`)
    await expectText(page, '[data-testid=target-select]', '日语')
  })

  // Screenshots for review: a finished translation, both themes and both interface languages, at the
  // window's configured width; and the provider dialog.
  for (const locale of ['zh-CN', 'en']) {
    for (const theme of ['light', 'dark']) {
      await check(`main-${theme}-${locale}`, config(locale, theme), '/main', async (page) => {
        await mounted(page)
        await page.evaluate(streamingBridge)
        await settled(page)
        await showText(page, 'The quick brown fox jumps over the lazy dog.\nIt was a bright cold day in April.')
        await stream(page, 'req-1', ['敏捷的', '棕色狐狸', '跳过了', '那只懒狗。\n', '四月里一个晴朗寒冷的日子。'])
        await page.locator('[data-testid=copy-button]').waitFor({ timeout: 5000 })
        await expectText(page, '[data-testid=detected-language]', '英语')
        await expectText(page, '[data-testid=target-select]', '简体中文')
        await expectText(page, '[data-testid=translate-button]', locale === 'en' ? 'Translate' : '翻译')
        const clipped = await page.evaluate(() =>
          [...document.querySelectorAll('[data-testid=main-container] *')].some((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5),
        )
        if (clipped) throw new Error('something runs past the window edge')
        // The card's own shadow is the only blurred one: blurred shadows inside it are drawn on the CPU on
        // every repaint of the window (focus rings have no blur).
        const blurred = await page.evaluate(() =>
          [...document.querySelectorAll('[data-testid=main-container] *')]
            .filter((el) => [...getComputedStyle(el).boxShadow.matchAll(/-?[\d.]+px -?[\d.]+px ([\d.]+)px/g)].some((m) => Number(m[1]) > 0))
            .map((el) => el.getAttribute('data-testid') || el.tagName),
        )
        if (blurred.length) throw new Error(`blurred shadows inside the card: ${blurred.join(', ')}`)
      }, { viewport: { width: 600, height: 560 }, colorScheme: theme })
      await check(`main-dialog-${theme}-${locale}`, config(locale, theme, { get_active_provider_status: { configured: false, profile: null } }), '/main', async (page) => {
        await mounted(page)
        await page.locator('[data-testid=provider-dialog]').waitFor({ timeout: 5000 })
        await expectText(page, '[data-testid=dialog-settings]', locale === 'en' ? 'Go to Settings' : '前往设置')
      }, { viewport: { width: 600, height: 400 }, colorScheme: theme })
    }
  }
  await check('main-streaming-dark-zh-CN', config(), '/main', async (page) => {
    await mounted(page)
    await page.evaluate(streamingBridge)
    await settled(page)
    await showText(page, '你好，世界')
    await page.locator('[data-testid=typing-dots]').waitFor({ timeout: 5000 })
  }, { viewport: { width: 600, height: 420 } })
}
