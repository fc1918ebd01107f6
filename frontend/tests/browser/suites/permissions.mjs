// The permission guide in headless Chromium (whose platform text is Linux): the Linux branch in both
// themes and languages, the poll turning granted, the macOS branch and its illustrations (also with
// reduced motion), and the off-platform alert.
import { check, expectText, preferences, ready } from '../harness.mjs'

const viewport = { width: 760, height: 900 }
const answers = { check_accessibility: false, get_app_bundle_path: '/opt/Tervia.AppDir', reveal_app_in_finder: null, open_privacy_panel: null }
const onMac = () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' })
const onWindows = () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' })

// The eyebrow is set in capitals by style; its text is compared as written.
const expectEyebrow = async (page, text) => {
  const got = await page.locator('[data-testid=permission-eyebrow]').textContent()
  if (got?.trim() !== text) throw new Error(`eyebrow: ${got}`)
}

const natural = async (page) => {
  const height = await page.evaluate(() => document.querySelector('[data-testid=permission-guide]').getBoundingClientRect().height)
  if (height >= viewport.height) throw new Error(`the guide fills the viewport (${height})`)
}

export default async function () {
  for (const locale of ['zh-CN', 'en']) {
    for (const theme of ['light', 'dark']) {
      const config = { label: 'permissions', startup: ready, locale, preferences: preferences(locale, theme), answers }
      await check(`permissions-linux-${locale}-${theme}`, config, '/permissions', async (page) => {
        await expectEyebrow(page, 'Tervia Translator · Linux')
        await expectText(page, '[data-testid=permission-pill]', locale === 'en' ? 'Unavailable' : '不可用')
        await expectText(page, '[data-testid=permission-header]', 'XInput 2.2')
        await expectText(page, '[data-testid=permission-path]', locale === 'en' ? 'App location found' : '已找到应用位置')
        await expectText(page, '[data-testid=permission-reveal]', locale === 'en' ? 'Open the application folder' : '打开应用文件夹')
        if (await page.locator('[data-testid=permission-open-settings]').count()) throw new Error('System Settings offered on Linux')
        if (await page.locator('[data-testid=permission-flow]').count()) throw new Error('macOS illustrations on Linux')
        await page.locator('[data-testid=permission-reveal]').click()
        await expectText(page, '[data-testid=toaster]', locale === 'en' ? 'Opened the application folder' : '已打开应用文件夹')
        await natural(page)
      }, { viewport, colorScheme: theme })
    }
  }

  await check('permissions-linux-granted-by-poll', { label: 'permissions', startup: ready, locale: 'en', preferences: preferences('en', 'light'), answers }, '/permissions', async (page) => {
    await expectText(page, '[data-testid=permission-pill]', 'Unavailable')
    await page.evaluate(() => (window.__fakeAnswers.check_accessibility = () => true))
    await page.waitForFunction(() => document.querySelector('[data-testid=permission-pill]')?.dataset.granted === 'true', null, { timeout: 4000 })
    await expectText(page, '[data-testid=permission-heading]', 'Keyboard shortcuts are ready')
    const count = () => page.evaluate(() => window.__fakeCalls.filter((c) => c === 'check_accessibility').length)
    const before = await count()
    await page.waitForTimeout(3200)
    if ((await count()) !== before) throw new Error('checks went on after the grant')
  }, { viewport })

  for (const theme of ['light', 'dark']) {
    await check(`permissions-mac-${theme}`, { label: 'permissions', startup: ready, locale: 'zh-CN', preferences: preferences('zh-CN', theme), answers }, '/permissions', async (page) => {
      await expectEyebrow(page, 'Tervia Translator · macOS')
      await expectText(page, '[data-testid=permission-pill]', '待授权')
      await expectText(page, '[data-testid=permission-flow]', '三步完成授权')
      await page.locator('[data-testid=permission-open-settings]').click()
      await expectText(page, '[data-testid=toaster]', '已打开辅助功能设置')
      await page.waitForTimeout(1800)  // the illustrations mid-cycle
    }, { viewport, colorScheme: theme, init: onMac })
  }

  await check('permissions-mac-granted-reduced-motion-en', { label: 'permissions', startup: ready, locale: 'en', preferences: preferences('en', 'light'), answers: { ...answers, check_accessibility: true } }, '/permissions', async (page) => {
    await expectText(page, '[data-testid=permission-pill]', 'Authorized')
    await expectText(page, '[data-testid=permission-heading]', 'Accessibility access is on')
    const running = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length)
    if (running) throw new Error(`${running} animations run under reduced motion`)
  }, { viewport, init: onMac, reducedMotion: 'reduce' })

  await check('permissions-other-platform', { label: 'permissions', startup: ready, locale: 'en', preferences: preferences('en', 'dark'), answers }, '/permissions', async (page) => {
    await expectText(page, '[data-testid=permission-mac-only]', 'macOS only')
    await expectText(page, '[data-testid=permission-pill]', 'Not authorized')
    await page.waitForTimeout(1700)
    const calls = await page.evaluate(() => window.__fakeCalls.filter((c) => !c.startsWith('plugin:') && !['get_startup_status', 'get_app_preferences', 'resize_adaptive_window'].includes(c)))
    if (calls.length) throw new Error(`calls off the supported platforms: ${calls}`)
  }, { viewport, colorScheme: 'dark', init: onWindows })
}
