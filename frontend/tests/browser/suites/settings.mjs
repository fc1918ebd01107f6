// The settings window: its three tabs in both themes and both languages, the loading overlay, the
// load-error dialog's Retry, and a connection test and benchmark shown in the translation tab.
import { check, expectText, preferences, ready } from '../harness.mjs'

const viewport = { width: 800, height: 800 }

const profile = (id, display_name, extra = {}) => ({
  id,
  display_name,
  active: false,
  model: 'model-1',
  base_url: null,
  api_key_configured: false,
  available_models: ['model-1', 'model-2'],
  supports_base_url: true,
  is_preset: true,
  api_key_optional: false,
  default_base_url: `https://api.${id}.test/v1/chat/completions`,
  ...extra,
})

const providers = [
  profile('zhipu', '智谱AI', { active: true, model: 'GLM-4-Flash', api_key_configured: true }),
  profile('openai', 'OpenAI'),
  profile('deepseek', 'DeepSeek'),
  profile('xiaomi', '小米 MiMo'),
  profile('minimax', 'MiniMax'),
  profile('moonshot', 'Moonshot Kimi'),
  profile('claude', 'Anthropic Claude', { supports_base_url: false }),
  profile('ollama', 'Ollama', { api_key_optional: true, default_base_url: 'http://localhost:11434/api/chat' }),
  profile('my-local', 'my-local', { is_preset: false, base_url: 'http://127.0.0.1:8080/v1/chat/completions' }),
]

const speech = [
  {
    id: 'xiaomi',
    display_name: '小米 MiMo',
    active: true,
    model: 'mimo-v2-tts',
    base_url: null,
    voice: 'mimo_default',
    audio_format: 'wav',
    api_key_configured: true,
    api_key_optional: false,
    default_base_url: 'https://api.xiaomimimo.com/v1/chat/completions',
    default_model: 'mimo-v2-tts',
  },
]

const answers = {
  list_provider_profiles: providers,
  list_speech_provider_profiles: speech,
  save_app_preferences: null,
}

const config = (locale, theme, extra = {}) => ({
  label: 'settings',
  startup: ready,
  locale,
  preferences: preferences(locale, theme),
  answers,
  ...extra,
})

function selectTab(config) {
  localStorage.setItem('settings-active-tab-v1', JSON.stringify(config.tab))
}

const tabChecks = {
  general: async (page, en) => {
    await expectText(page, '[data-testid=settings-double-copy-desc]', 'Ctrl+C')
    await expectText(page, '[data-testid=settings-alt-space-desc]', 'Alt+Space')
    if (await page.locator('[data-testid=settings-permissions]').count()) throw new Error('a permission card on Linux')
    await page.waitForFunction(() => !document.querySelector('[data-testid=settings-reset]').disabled, null, { timeout: 5000 })
    await expectText(page, '[data-testid=settings-locale]', en ? 'English' : '简体中文')
  },
  translation: async (page) => {
    await page.locator('[data-provider-tab=zhipu][aria-selected=true]').waitFor({ timeout: 5000 })
    await page.locator('[data-provider-tab=zhipu] [data-enabled-dot]').waitFor({ timeout: 5000 })
    await page.locator('[data-testid=key-configured]').waitFor({ timeout: 5000 })
    if ((await page.locator('#zhipu-apikey').getAttribute('type')) !== 'password') throw new Error('key field is not a password input')
    if ((await page.locator('#zhipu-apikey').inputValue()) !== '') throw new Error('key field is not empty')
  },
  speech: async (page) => {
    await page.locator('[data-testid=speech-form]').waitFor({ timeout: 5000 })
    if ((await page.locator('#xiaomi-speech-format').inputValue()) !== 'wav') throw new Error('audio format not shown')
  },
}

// Nothing may stick out of the 800 px wide window.
async function expectNoHorizontalOverflow(page) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)
  if (wide) throw new Error('the page overflows horizontally')
}

export default async function () {
  for (const locale of ['zh-CN', 'en']) {
    for (const theme of ['light', 'dark']) {
      for (const tab of ['general', 'translation', 'speech']) {
        await check(
          `settings-${tab}-${locale}-${theme}`,
          config(locale, theme, { tab }),
          '/settings',
          async (page) => {
            await page.locator(`[data-testid=tab-${tab}][data-state=active]`).waitFor({ timeout: 5000 })
            await expectText(page, 'h1', locale === 'en' ? 'Settings' : '设置')
            const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
            if (dark !== (theme === 'dark')) throw new Error(`theme class is ${dark ? 'dark' : 'light'}`)
            await tabChecks[tab](page, locale === 'en')
            await page.locator('[data-testid=settings-loading]').waitFor({ state: 'detached', timeout: 5000 })
            await expectNoHorizontalOverflow(page)
          },
          { viewport, colorScheme: theme, init: selectTab },
        )
      }
    }
  }

  // The read is held back: the overlay covers the page until it answers.
  await check(
    'settings-loading-overlay',
    config('en', 'light'),
    '/settings',
    async (page) => {
      await page.locator('[data-testid=settings-loading]').waitFor({ timeout: 5000 })
      await expectText(page, '[data-testid=settings-loading]', 'Loading settings')
      await page.evaluate(() => window.__releaseRead())
      await page.locator('[data-testid=settings-loading]').waitFor({ state: 'detached', timeout: 5000 })
    },
    {
      viewport,
      init: (config) => {
        let reads = 0
        let release
        const held = new Promise((r) => (release = r))
        window.__releaseRead = () => release()
        window.__fakeAnswers.get_app_preferences = async () => {
          reads += 1
          if (reads > 1) await held
          return config.preferences
        }
      },
    },
  )

  // The page's first read fails (the shell's own start-up read succeeds): the dialog, then Retry.
  await check(
    'settings-load-error-retry',
    config('zh-CN', 'dark'),
    '/settings',
    async (page) => {
      await expectText(page, '[data-testid=settings-load-error]', '数据库读取失败')
      if (!(await page.locator('[data-testid=settings-reset]').isDisabled())) throw new Error('reset usable before a read')
      await page.evaluate(() => (window.__readFails = false))
      await page.locator('[data-testid=settings-retry]').click()
      await page.locator('[data-testid=settings-load-error]').waitFor({ state: 'detached', timeout: 5000 })
      await page.waitForFunction(() => !document.querySelector('[data-testid=settings-reset]').disabled, null, { timeout: 5000 })
      const calls = await page.evaluate(() => window.__fakeCalls)
      if (calls.includes('save_app_preferences')) throw new Error('a save went out')
      if (!calls.includes('list_provider_profiles')) throw new Error('the sections did not read their lists')
    },
    {
      viewport,
      colorScheme: 'dark',
      init: (config) => {
        let reads = 0
        window.__readFails = true
        window.__fakeAnswers.get_app_preferences = () => {
          reads += 1
          if (reads > 1 && window.__readFails)
            throw { code: 'DB_OPERATION_FAILED', message_key: 'errors.db', message: '数据库读取失败', retryable: true }
          return config.preferences
        }
      },
    },
  )

  // A connection test and a two-model benchmark in the translation tab; replies are shown as text.
  await check(
    'settings-translation-test-benchmark',
    config('en', 'light', { tab: 'translation' }),
    '/settings',
    async (page) => {
      await page.locator('[data-testid=test-provider]').click()
      await expectText(page, '[data-testid=test-status]', 'Connection successful')
      await expectText(page, '[data-testid=test-result]', 'HTTP 200 | 734ms')
      await page.locator('[data-testid=open-benchmark]').click()
      await page.locator('[data-testid=benchmark-add]').click()
      await page.locator('[data-testid=benchmark-row]').nth(1).fill('slow-model')
      await page.locator('[data-testid=benchmark-start]').click()
      await page.locator('[data-testid=benchmark-dialog]').waitFor({ state: 'detached', timeout: 5000 })
      const values = await page.locator('[data-testid=latency-value]').allInnerTexts()
      if (values.join(',') !== '0.73s,2.00s') throw new Error(`latencies ${values}`)
      const markup = await page.locator('[data-testid=test-result] img').count()
      if (markup) throw new Error('a provider reply became markup')
      await page.locator('[data-testid=test-result] summary').last().click()
      await expectText(page, '[data-testid=test-result] details[open] pre', '<img src=x>')
      // The sign-up page leaves through the opener; the page itself stays.
      await page.locator('[data-testid=zhipu-signup]').click()
      await page.waitForFunction(() => window.__openedUrls?.length === 1, null, { timeout: 5000 })
      const opened = await page.evaluate(() => window.__openedUrls[0])
      if (!opened.startsWith('https://')) throw new Error(`opened ${opened}`)
      if (!page.url().endsWith('#/settings')) throw new Error(`navigated to ${page.url()}`)
    },
    {
      viewport,
      init: (config) => {
        localStorage.setItem('settings-active-tab-v1', JSON.stringify(config.tab))
        window.__openedUrls = []
        window.__fakeAnswers['plugin:opener|open_url'] = ({ url }) => void window.__openedUrls.push(url)
        window.__fakeAnswers.test_provider_profile = ({ request }) => ({
          success: true,
          status_code: 200,
          response_time_ms: request.model === 'slow-model' ? 2000 : 734,
          raw_response: { choices: [{ message: { content: '<img src=x>' } }] },
          request_payload: { model: request.model },
          error: null,
          provider: request.id,
          model: request.model,
        })
      },
    },
  )
}
