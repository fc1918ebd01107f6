import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import type { AppPreferences } from '@/api/types'
import { catalogues } from '@/i18n'
import { applySettingsRecord, useSettingsPage } from '@/composables/useSettingsPage'
import { defaultPreferences, usePreferencesController } from '@/composables/usePreferencesController'
import { useSettingsStore } from '@/stores/settings'
import Settings from '@/views/Settings.vue'
import { CommandRefusal, installFakeShell } from './fakeShell'
import { freshPageEachTest } from './freshPage'
import { deferred } from './deferred'

const stored: AppPreferences = {
  theme: 'light',
  primary_target: 'ja',
  secondary_target: 'fr',
  locale: 'en',
  hotkey_double_copy: false,
  hotkey_alt_space: true,
}

function makeController(client: Record<string, unknown>, inside = true) {
  const notify = vi.fn()
  const apply = vi.fn()
  const controller = usePreferencesController({
    client: client as never,
    runtimeAvailable: () => inside,
    notify,
    apply,
    messages: { notInRuntime: () => 'outside', saveFailed: (d) => `failed：${d}` },
  })
  return { controller, notify, apply }
}

freshPageEachTest()

describe('usePreferencesController', () => {
  it('refuses saves before the first read, then queues them in call order with only the newest toasting', async () => {
    const saves: { record: AppPreferences; done: ReturnType<typeof deferred<void>> }[] = []
    const client = {
      getAppPreferences: vi.fn(async () => ({ ...stored })),
      saveAppPreferences: vi.fn((record: AppPreferences) => {
        const done = deferred<void>()
        saves.push({ record, done })
        return done.promise
      }),
    }
    const { controller, notify, apply } = makeController(client)

    expect(await controller.patchAndSave({ theme: 'dark' }, 'saved')).toBe(false)
    expect(client.saveAppPreferences).not.toHaveBeenCalled()
    expect(apply).not.toHaveBeenCalled()

    expect(await controller.load()).toBe(true)
    expect(apply).toHaveBeenLastCalledWith(stored)
    const first = controller.patchAndSave({ theme: 'dark' }, 'first')
    const second = controller.patchAndSave({ primary_target: 'de' }, 'second')
    expect(controller.preferences.value).toMatchObject({ theme: 'dark', primary_target: 'de', secondary_target: 'fr' })
    expect(controller.isSaving.value).toBe(true)
    await flushPromises()
    expect(saves).toHaveLength(1) // the second waits for the first
    saves[0].done.resolve()
    await flushPromises()
    expect(saves).toHaveLength(2)
    expect(saves[0].record).toEqual({ ...stored, theme: 'dark' })
    expect(saves[1].record).toEqual({ ...stored, theme: 'dark', primary_target: 'de' })
    saves[1].done.resolve()
    expect(await first).toBe(true)
    expect(await second).toBe(true)
    expect(notify.mock.calls).toEqual([['second', 'info']])
    expect(controller.isSaving.value).toBe(false)
  })

  it('is silent when an overtaken save fails, and restores the stored record when the newest fails', async () => {
    let fail = [true, false]
    const client = {
      getAppPreferences: vi.fn(async () => ({ ...stored })),
      saveAppPreferences: vi.fn(async () => {
        if (fail.shift()) throw { code: 'DB_OPERATION_FAILED', message: '写入失败' }
      }),
    }
    const { controller, notify } = makeController(client)
    await controller.load()
    const a = controller.patchAndSave({ theme: 'dark' }, 'a')
    const b = controller.patchAndSave({ locale: 'zh-CN' }, 'b')
    expect([await a, await b]).toEqual([false, true])
    expect(notify.mock.calls).toEqual([['b', 'info']])

    fail = [true]
    notify.mockClear()
    client.getAppPreferences.mockClear()
    expect(await controller.patchAndSave({ primary_target: 'ko' }, 'c')).toBe(false)
    expect(client.getAppPreferences).toHaveBeenCalledTimes(1)
    expect(controller.preferences.value).toEqual(stored)
    expect(notify.mock.calls).toEqual([['failed：写入失败', 'error']])
  })

  it('drops results after dispose but still runs queued saves', async () => {
    const read = deferred<AppPreferences>()
    const client = { getAppPreferences: vi.fn(() => read.promise), saveAppPreferences: vi.fn(async () => {}) }
    const { controller, notify, apply } = makeController(client)
    const pending = controller.load()
    expect(controller.isLoading.value).toBe(true)
    controller.dispose()
    read.resolve({ ...stored })
    expect(await pending).toBe(false)
    expect(controller.isLoading.value).toBe(false)
    expect(apply).not.toHaveBeenCalled()
    expect(notify).not.toHaveBeenCalled()
  })

  it('still sends a save queued before dispose, without toasting or applying anything after it', async () => {
    const save = deferred<void>()
    const client = {
      getAppPreferences: vi.fn(async () => ({ ...stored })),
      saveAppPreferences: vi.fn(() => save.promise),
    }
    const { controller, notify, apply } = makeController(client)
    await controller.load()
    const pending = controller.patchAndSave({ theme: 'dark' }, 'saved')
    controller.dispose()
    const applied = apply.mock.calls.length
    const late = controller.patchAndSave({ theme: 'light' }, 'late')
    save.resolve()
    expect([await pending, await late]).toEqual([true, true])
    expect(client.saveAppPreferences).toHaveBeenCalledTimes(2)
    expect(apply.mock.calls.length).toBe(applied)
    expect(notify).not.toHaveBeenCalled()
  })

  it('applies only the newest of two overlapping reads and reports only its error', async () => {
    const reads = [deferred<AppPreferences>(), deferred<AppPreferences>()]
    let n = 0
    const client = { getAppPreferences: vi.fn(() => reads[n++].promise), saveAppPreferences: vi.fn() }
    const { controller, apply } = makeController(client)
    const older = controller.load()
    const newer = controller.load()
    reads[1].reject('[DB_OPERATION_FAILED] 读取失败')
    expect(await newer).toBe(false)
    expect(controller.loadError.value).toBe('读取失败')
    reads[0].resolve({ ...stored })
    expect(await older).toBe(false)
    expect(apply).not.toHaveBeenCalled()
  })

  it('outside the application reads nothing and refuses saves with a toast, keeping the change on the page', async () => {
    const client = { getAppPreferences: vi.fn(), saveAppPreferences: vi.fn() }
    const { controller, notify, apply } = makeController(client, false)
    expect(await controller.load()).toBe(false)
    expect(await controller.patchAndSave({ theme: 'light' }, 'ok')).toBe(false)
    expect(client.saveAppPreferences).not.toHaveBeenCalled()
    expect(apply).toHaveBeenCalledWith({ ...defaultPreferences, theme: 'light' })
    expect(notify).toHaveBeenCalledWith('outside', 'error')
  })
})

describe('applySettingsRecord', () => {
  it.each([
    ['light', 'en', 'light', 'en', false],
    ['blue', 'fr', 'dark', 'zh-CN', true],
    ['', '', 'dark', 'zh-CN', true],
    ['dark', 'en', 'dark', 'en', true],
  ])('theme %j locale %j', (theme, locale, storeTheme, storeLocale, dark) => {
    applySettingsRecord({ ...stored, theme, locale, primary_target: 'auto', secondary_target: 'auto' })
    const store = useSettingsStore()
    expect([store.theme, store.locale, store.primaryTarget, store.secondaryTarget]).toEqual([storeTheme, storeLocale, 'auto', 'auto'])
    expect((catalogues().global.locale as unknown as { value: string }).value).toBe(storeLocale)
    expect(window.localStorage.getItem('app-locale')).toBe(storeLocale)
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
  })
})

describe('useSettingsPage', () => {
  function mountPage(options: Parameters<typeof useSettingsPage>[0]) {
    let page!: ReturnType<typeof useSettingsPage>
    const wrapper = mount(
      defineComponent({
        setup() {
          page = useSettingsPage(options)
          return () => h('div')
        },
      }),
      { global: { plugins: [catalogues()] } },
    )
    return { wrapper, page: () => page }
  }

  it('reads after 100 ms, retries on its own focus and visibility until a read succeeds, then stops', async () => {
    vi.useFakeTimers()
    let failing = true
    const shell = installFakeShell(
      {
        get_app_preferences: () => {
          if (failing) throw new CommandRefusal({ code: 'DB_OPERATION_FAILED', message: '读取失败' })
          return stored
        },
      },
      'settings',
    )
    const count = () => shell.calls.filter((c) => c.cmd === 'get_app_preferences').length
    const { wrapper, page } = mountPage({})
    await flushPromises()
    expect(count()).toBe(0)
    await vi.advanceTimersByTimeAsync(100)
    expect(count()).toBe(1)
    expect(page().dialog.value).toEqual({ open: true, message: '读取失败' })
    expect(page().editable.value).toBe(false)

    shell.emit('tervia://focus', null, 'main') // another window's focus
    await flushPromises()
    expect(count()).toBe(1)
    shell.emit('tervia://focus', null, 'settings')
    await flushPromises()
    expect(count()).toBe(2)
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(count()).toBe(3)

    failing = false
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(count()).toBe(4)
    expect(page().loadTrigger.value).toBe(1)
    expect(page().editable.value).toBe(true)
    expect(page().preferences.value).toEqual(stored)

    shell.emit('tervia://focus', null, 'settings')
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(count()).toBe(4)
    page().retryFromDialog()
    await flushPromises()
    expect(count()).toBe(5)
    expect(page().loadTrigger.value).toBe(2)

    wrapper.unmount()
    expect(shell.listenerCount()).toBe(0)
  })

  it('resolves each success text in the language of the moment and saves reset as the defaults', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ get_app_preferences: () => ({ ...stored, locale: 'zh-CN' }), save_app_preferences: () => null }, 'settings')
    const notify = vi.fn()
    const { page } = mountPage({ notify })
    await vi.advanceTimersByTimeAsync(100)
    await page().setLocale('en')
    expect(notify).toHaveBeenLastCalledWith('界面语言已更新', 'info')
    expect(catalogues().global.t('common.retry')).toBe('Retry')
    await page().reset()
    const saves = shell.calls.filter((c) => c.cmd === 'save_app_preferences').map((c) => c.args.preferences)
    expect(saves).toEqual([{ ...stored, locale: 'en' }, defaultPreferences])
  })

  it('unmounting before the timer fires reads nothing', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ get_app_preferences: () => stored }, 'settings')
    const { wrapper } = mountPage({})
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(500)
    expect(shell.calls.some((c) => c.cmd === 'get_app_preferences')).toBe(false)
  })

  it('keeps the active tab in local storage', async () => {
    window.localStorage.setItem('settings-active-tab-v1', '"speech"')
    const { page } = mountPage({})
    expect(page().activeTab.value).toBe('speech')
    page().activeTab.value = 'translation'
    await flushPromises()
    expect(window.localStorage.getItem('settings-active-tab-v1')).toBe('"translation"')
  })
})

describe('Settings view: Alt+Space owned by the desktop', () => {
  it('says so under the switch in the interface language, and drops the line once the key is freed', async () => {
    window.localStorage.setItem('app-locale', 'en')
    let held: boolean | null = false
    const shell = installFakeShell(
      {
        get_app_preferences: () => stored,
        get_app_info: () => ({ version: '1', dev_mode: false, alt_space_held: held }),
        save_app_preferences: () => null,
        list_provider_profiles: () => [],
        list_speech_provider_profiles: () => [],
      },
      'settings',
    )
    const wrapper = mount(Settings, { props: { platform: 'Linux x86_64' }, global: { plugins: [catalogues()] }, attachTo: document.body })
    await flushPromises()
    const line = () => wrapper.find('[data-testid=settings-alt-space-taken]')
    expect(line().exists()).toBe(true)
    expect(line().text()).toContain("Free Alt+Space in the desktop's keyboard settings")
    expect(line().text()).toContain('hold Ctrl and press C twice')

    held = true // freed in the desktop's settings; seen when the window gains the focus again
    shell.emit('tervia://focus', null, 'settings')
    await flushPromises()
    expect(line().exists()).toBe(false)

    held = null // no listener: nothing is claimed
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(line().exists()).toBe(false)
    held = false
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(line().exists()).toBe(true)
    wrapper.unmount()
  })
})

describe('Settings view', () => {
  it.each([
    ['Linux x86_64', false, 'Ctrl+C'],
    ['MacIntel', true, 'Cmd+C'],
  ])('on %s the permission card is %s', async (platform, card, hotkey) => {
    window.localStorage.setItem('app-locale', 'en')
    installFakeShell({ get_app_preferences: () => stored, list_provider_profiles: () => [], list_speech_provider_profiles: () => [] }, 'settings')
    const wrapper = mount(Settings, { props: { platform }, global: { plugins: [catalogues()] }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid=settings-permissions]').exists()).toBe(card)
    expect(wrapper.find('[data-testid=settings-double-copy-desc]').text()).toContain(hotkey)
    wrapper.unmount()
  })
})
