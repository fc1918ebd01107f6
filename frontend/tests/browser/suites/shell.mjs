// The page shell on every route: the start-up gate, the error view and its retry, locale and theme.
import { check, expectText, preferences, ready } from '../harness.mjs'

const routes = ['main', 'settings', 'history', 'logs', 'about', 'permissions']

export default async function () {
  for (const route of routes) {
    await check(`route-${route}`, { startup: ready, preferences: preferences('zh-CN') }, `/${route}`, async (page) => {
      const calls = await page.evaluate(() => window.__fakeCalls)
      if (calls[0] !== 'get_startup_status') throw new Error(`first call was ${calls[0]}`)
      const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
      if (!dark) throw new Error('the page did not start dark')
    })
  }

  const failedStartup = {
    status: 'failed',
    error: { code: 'DATABASE_INIT_FAILED', message: '数据库初始化失败。', detail: 'open /home/user/db: locked' },
  }
  await check('startup-error-zh', { startup: failedStartup, preferences: preferences('en') }, '/main', async (page) => {
    await expectText(page, '[data-testid=startup-error]', 'Tervia Translator 无法完成初始化')
    await expectText(page, '[data-testid=startup-error-message]', '数据库初始化失败。')
    await expectText(page, '[data-testid=startup-error-info]', 'DATABASE_INIT_FAILED')
    await expectText(page, '[data-testid=startup-error-info]', '技术详情： open [path]')
    if (!page.url().endsWith('#/startup-error')) throw new Error(`route is ${page.url()}`)
    const calls = await page.evaluate(() => window.__fakeCalls)
    if (calls.includes('get_app_preferences')) throw new Error('the error view read the preferences')
  })
  await check('startup-error-en', { startup: failedStartup, locale: 'en', preferences: preferences('en') }, '/settings', async (page) => {
    await expectText(page, '[data-testid=startup-error]', 'Tervia Translator could not initialize')
    await expectText(page, '[data-testid=startup-retry]', 'Retry')
  })
  await check('startup-error-retry-restarts', { startup: failedStartup, mayRestart: true, preferences: preferences('zh-CN') }, '/main', async (page) => {
    await page.locator('[data-testid=startup-retry]').click()
    await page.waitForFunction(() => window.__restarts === 1, null, { timeout: 5000 })
    if (!(await page.locator('[data-testid=startup-retry]').isDisabled())) throw new Error('Retry stayed enabled')
    if ((await page.evaluate(() => sessionStorage.getItem('loads'))) !== '1') throw new Error('the page reloaded')
  })
  await check('startup-error-retry-reloads', { label: 'settings', startup: failedStartup, preferences: preferences('zh-CN') }, '/settings', async (page) => {
    await page.locator('[data-testid=startup-retry]').click()
    await page.waitForFunction(() => sessionStorage.getItem('loads') === '2', null, { timeout: 10000 })
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: 15000 })
    await expectText(page, '[data-testid=startup-error-message]', '数据库初始化失败。')
  })
  await check('locale-en-from-preferences', { startup: ready, preferences: preferences('en', 'light') }, '/main', async (page) => {
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'), null, { timeout: 5000 })
  })
  await check('outside-shell', null, '/about', async (page) => {
    await page.locator('[data-testid=about-window]').waitFor({ timeout: 5000 })
    if ((await page.locator('[data-testid=about-version]').innerText()).trim() !== '') throw new Error('read outside the shell')
    if (!(await page.locator('[data-testid=about-check]').isEnabled())) throw new Error('the check button is disabled')
  })
}
