import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createRouter, createMemoryHistory } from 'vue-router'
import { defineComponent, h } from 'vue'
import App from '@/App.vue'
import Toaster from '@/components/Toaster.vue'
import { catalogues } from '@/i18n'
import { applyPreferences } from '@/lib/preferences'
import { interfaceLocales, readStoredLocale, storeLocale } from '@/lib/locale'
import { languageOptions } from '@/lib/languages'
import { notify } from '@/lib/toast'
import { useSettingsStore } from '@/stores/settings'
import { installFakeShell } from './fakeShell'
import { freshPageEachTest } from './freshPage'

const prefs = (over: Record<string, unknown> = {}) => ({
  theme: 'dark',
  primary_target: 'zh-CN',
  secondary_target: 'en',
  locale: 'zh-CN',
  hotkey_double_copy: true,
  hotkey_alt_space: true,
  ...over,
})

const currentLocale = () => (catalogues().global.locale as unknown as { value: string }).value

freshPageEachTest()

describe('applyPreferences', () => {
  it.each([
    [{ theme: 'light' }, false],
    [{ theme: '' }, true],
    [{ theme: 'dark' }, true],
    [{ theme: 'solarized' }, false],
  ])('%j sets dark=%s', (over, dark) => {
    applyPreferences(prefs(over))
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
  })

  it('fills missing values with the defaults and switches the interface language at once', () => {
    applyPreferences(prefs({ locale: '', primary_target: '', secondary_target: 'ja', theme: '' }))
    const store = useSettingsStore()
    expect([store.theme, store.primaryTarget, store.secondaryTarget, store.locale]).toEqual(['dark', 'zh-CN', 'ja', 'zh-CN'])
    expect(currentLocale()).toBe('zh-CN')
    applyPreferences(prefs({ locale: 'en' }))
    expect(catalogues().global.t('common.retry')).toBe('Retry')
    expect(window.localStorage.getItem('app-locale')).toBeNull()
  })

  it('takes an unknown locale without testing it, showing the fallback texts', () => {
    applyPreferences(prefs({ locale: 'fr' }))
    expect(currentLocale()).toBe('fr')
    expect(catalogues().global.t('common.retry')).toBe('重试')
  })
})

describe('stored interface language', () => {
  it.each([
    ['en', 'en'],
    ['zh-CN', 'zh-CN'],
    ['fr', 'zh-CN'],
    [null, 'zh-CN'],
  ])('%s reads as %s', (stored, expected) => {
    if (stored) window.localStorage.setItem('app-locale', stored)
    expect(readStoredLocale()).toBe(expected)
  })

  it('starts the catalogues in the stored language', () => {
    storeLocale('en')
    expect(currentLocale()).toBe('en')
  })

  it('survives a storage that throws', () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied')
    })
    expect(readStoredLocale()).toBe('zh-CN')
    expect(() => storeLocale('en')).not.toThrow()
    spy.mockRestore()
  })

  it('lists the interface and target languages in order', () => {
    expect(interfaceLocales).toEqual([
      { code: 'zh-CN', name: '简体中文' },
      { code: 'en', name: 'English' },
    ])
    expect(languageOptions).toHaveLength(22)
    expect(languageOptions[0]).toEqual({ value: 'auto', label: '自动检测' })
    expect(languageOptions.at(-1)).toEqual({ value: 'ro', label: '罗马尼亚语' })
  })
})

describe('Toaster', () => {
  it('keeps each toast for 2400 ms from its own arrival', async () => {
    vi.useFakeTimers()
    notify('lost before mount')
    const wrapper = mount(Toaster, { attachTo: document.body })
    notify('first')
    await vi.advanceTimersByTimeAsync(1000)
    notify('second', 'error')
    await wrapper.vm.$nextTick()
    const texts = () => wrapper.findAll('[role=status]').map((w) => w.text())
    expect(texts()).toEqual(['first', 'second'])
    expect(wrapper.find('[data-toast-type=error]').text()).toBe('second')
    await vi.advanceTimersByTimeAsync(1399)
    expect(texts()).toEqual(['first', 'second'])
    await vi.advanceTimersByTimeAsync(1)
    await vi.advanceTimersByTimeAsync(300)
    expect(texts()).toEqual(['second'])
    await vi.advanceTimersByTimeAsync(1100)
    expect(texts()).toEqual([])
    wrapper.unmount()
  })
})

describe('App', () => {
  async function mountApp(path: string) {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: ['/main', '/settings', '/history', '/startup-error'].map((p) => ({
        path: p,
        name: { '/main': 'Main', '/settings': 'Settings', '/history': 'History', '/startup-error': 'StartupError' }[p],
        component: defineComponent({ render: () => h('div', { class: 'view' }, p) }),
      })),
    })
    await router.push(path)
    await router.isReady()
    const wrapper = mount(App, { global: { plugins: [router, catalogues()] }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }

  it('starts dark and applies the saved preferences inside the shell', async () => {
    const shell = installFakeShell({ get_app_preferences: () => prefs({ theme: 'light', locale: 'en' }) })
    const wrapper = await mountApp('/main')
    const appCalls = shell.calls.filter((c) => !String(c.args.event ?? '').startsWith('tervia://'))
    expect(appCalls).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'settings-changed', handler: expect.any(Number) } },
      { cmd: 'get_app_preferences', args: {} },
    ])
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(currentLocale()).toBe('en')
    shell.emit('settings-changed', prefs({ theme: 'dark', locale: 'zh-CN' }))
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(currentLocale()).toBe('zh-CN')
    expect(wrapper.attributes('data-adaptive-window')).toBe('excluded')
    wrapper.unmount()
  })

  it('never reads preferences on the start-up error view', async () => {
    const shell = installFakeShell({ get_app_preferences: () => prefs({ theme: 'light' }) })
    const wrapper = await mountApp('/startup-error')
    expect(shell.calls.filter((c) => !String(c.args.event ?? '').startsWith('tervia://'))).toEqual([])
    shell.emit('settings-changed', prefs({ theme: 'light' }))
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    wrapper.unmount()
  })

  it('keeps the dark theme when the preference read fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    installFakeShell()
    const wrapper = await mountApp('/main')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(error).toHaveBeenCalledWith('Failed to load settings:', 'Command get_app_preferences not found')
    wrapper.unmount()
  })

  it('makes no call outside the shell', async () => {
    const wrapper = await mountApp('/history')
    expect(wrapper.attributes('data-adaptive-window')).toBe('excluded')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    wrapper.unmount()
  })
})
