// The about window in headless Chromium: both themes and languages, the update flow with progress, the
// seven clicks, the load-failure dialog, and release notes shown as text only.
import { join } from 'node:path'
import { check, expectText, preferences, ready, shots } from '../harness.mjs'

const viewport = { width: 420, height: 560 }
const info = { version: '1.4.1', dev_mode: false }
const hostileNotes = 'Fixes:\n<img src=x onerror="window.__pwned = 1">\n<b>bold</b> stays text'

// Progress reports reach the page through the call's message channel, which the plain fake lacks.
function scriptedDownload() {
  const original = window.__TERVIA__.invoke
  window.__TERVIA__.invoke = async (cmd, args, onMessage) => {
    if (cmd !== 'plugin:updater|download_and_install') return original(cmd, args)
    window.__fakeCalls.push(cmd)
    onMessage({ event: 'Started', data: { contentLength: 1000 } })
    onMessage({ event: 'Progress', data: { chunkLength: 333 } })
    return new Promise(() => {})
  }
}

// The failed check's console line is expected here; the harness would count it as a page fault.
function expectCheckFailureLine() {
  const error = console.error
  console.error = (...args) => (args[0] === '检查更新失败' ? console.warn(...args) : error(...args))
}

export default async function () {
  for (const locale of ['zh-CN', 'en']) {
    for (const theme of ['light', 'dark']) {
      const config = {
        label: 'about',
        startup: ready,
        locale,
        preferences: preferences(locale, theme),
        answers: { get_app_info: info, 'plugin:updater|check': { id: 1, version: '1.5.0', body: hostileNotes } },
      }
      await check(`about-${locale}-${theme}`, config, '/about', async (page) => {
        await expectText(page, '[data-testid=about-version]', '1.4.1')
        await expectText(page, '[data-testid=about-window]', 'Tervia Translator')
        await page.locator('[data-testid=about-check]').click()
        await expectText(page, '[data-testid=about-new-version]', '1.5.0')
        const notes = page.locator('[data-testid=about-notes]')
        if ((await notes.innerText()) !== hostileNotes) throw new Error(`notes: ${await notes.innerText()}`)
        if ((await notes.locator('*').count()) !== 0) throw new Error('the notes created elements')
        if (await page.evaluate(() => window.__pwned)) throw new Error('the notes ran a handler')
        await page.locator('[data-testid=about-install]').click()
        await expectText(page, '[data-testid=about-install]', locale === 'en' ? 'Downloading... 33%' : '正在下载... 33%')
        if (!(await page.locator('[data-testid=about-install]').isDisabled())) throw new Error('install stayed enabled')
        const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
        if (dark !== (theme === 'dark')) throw new Error(`theme: dark=${dark}`)
        // Measured content keeps its natural height: nothing stretches to the viewport.
        const height = await page.evaluate(() => document.querySelector('[data-testid=about-window]').getBoundingClientRect().height)
        if (height >= viewport.height) throw new Error(`the view fills the viewport (${height})`)
      }, { viewport, colorScheme: theme, init: scriptedDownload })
    }
  }

  await check('about-dev-mode', { label: 'about', startup: ready, locale: 'en', preferences: preferences('en', 'light'), answers: { get_app_info: info, enable_dev_mode: null } }, '/about', async (page) => {
    const version = page.locator('[data-testid=about-version]')
    await expectText(page, '[data-testid=about-version]', '1.4.1')
    for (let i = 0; i < 6; i++) await version.click()
    if (await page.locator('[data-testid=about-dev-mode]').count()) throw new Error('six clicks turned it on')
    await version.focus()
    await page.keyboard.press('Enter')
    await expectText(page, '[data-testid=about-dev-mode]', 'Enabled')
    await expectText(page, '[data-testid=toaster]', 'Developer mode enabled')
    const calls = await page.evaluate(() => window.__fakeCalls.filter((c) => c === 'enable_dev_mode').length)
    if (calls !== 1) throw new Error(`enable_dev_mode called ${calls} times`)
  }, { viewport })

  await check('about-load-failed', { label: 'about', startup: ready, preferences: preferences('zh-CN', 'dark'), answers: { get_app_info: { __error: 'state not managed' } } }, '/about', async (page) => {
    await expectText(page, '[data-testid=about-load-failed]', '获取应用信息失败: state not managed')
    await page.evaluate(() => (window.__fakeAnswers.get_app_info = () => ({ version: '1.4.1', dev_mode: true })))
    await page.locator('[data-testid=about-retry]').click()
    await expectText(page, '[data-testid=about-dev-mode]', '已开启')
  }, { viewport, colorScheme: 'dark' })

  await check('about-load-failed-dialog-en', { label: 'about', startup: ready, locale: 'en', preferences: preferences('en', 'light'), answers: { get_app_info: { __error: 'state not managed for field `state` on command `get_app_info`' } } }, '/about', async (page) => {
    await expectText(page, '[data-testid=about-load-failed]', 'state not managed')
    await expectText(page, '[role=dialog]', 'Failed to load')
    await page.screenshot({ path: join(shots, 'about-load-failed-dialog-en-open.png') })
    await page.keyboard.press('Escape')
    await page.locator('[role=dialog]').waitFor({ state: 'detached', timeout: 5000 })
    const calls = await page.evaluate(() => window.__fakeCalls.filter((c) => c === 'get_app_info').length)
    if (calls !== 1) throw new Error(`read ${calls} times`)
  }, { viewport })

  await check('about-check-failed', { label: 'about', startup: ready, preferences: preferences('en', 'light'), locale: 'en', answers: { get_app_info: info, 'plugin:updater|check': { __error: 'error sending request for url (https://updates.example/)' } } }, '/about', async (page) => {
    await page.locator('[data-testid=about-check]').click()
    await expectText(page, '[data-testid=about-error]', 'error sending request for url')
    await expectText(page, '[data-testid=toaster]', 'Failed to check for updates')
  }, { viewport, init: expectCheckFailureLine })
}
