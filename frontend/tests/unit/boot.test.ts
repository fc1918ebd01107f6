import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import type { App } from 'vue'
import { bootPage } from '@/boot'
import { commandClient } from '@/api/commandClient'
import { catalogues, resetCataloguesForTests } from '@/i18n'
import { routes } from '@/router'
import { getCachedStartupStatus, resetStartupCacheForTests, waitForStartupStatus } from '@/startup'
import StartupError from '@/views/StartupError.vue'
import { CommandRefusal, installFakeShell, removeFakeShell } from './fakeShell'

// The views the tests boot, loaded while the file is collected: the runner compiles a view and everything it
// imports on its first load, which takes seconds on a busy machine and is no part of what is tested here.
await Promise.all(
  ['/history', '/about', '/startup-error'].map((path) =>
    (routes.find((r) => r.path === path)!.component as () => Promise<unknown>)(),
  ),
)

const failed = {
  status: 'failed' as const,
  error: { code: 'DATABASE_INIT_FAILED', message: '数据库初始化失败。', detail: 'open /home/u/db\nlocked' },
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetStartupCacheForTests()
  resetCataloguesForTests()
  window.localStorage.clear()
  document.body.innerHTML = '<div id="app"></div>'
})
// Unmounts the root the boot mounted (Vue keeps the mounted app on its container).
const unmountBooted = () =>
  (document.getElementById('app') as (HTMLElement & { __vue_app__?: App }) | null)?.__vue_app__?.unmount()

afterEach(() => {
  // The booted root goes with its test, its listeners and observers with it.
  unmountBooted()
  removeFakeShell()
  vi.useRealTimers()
})

// Boots the page on a route and waits until the root is mounted (or the boot gave up).
async function boot(route: string) {
  window.location.hash = `#${route}`
  await bootPage()
  await flushPromises()
  return document.getElementById('app')!
}

describe('bootPage', () => {
  it('mounts the route of the window after one "ready" query', async () => {
    const shell = installFakeShell({ get_startup_status: () => ({ status: 'ready' }) })
    const app = await boot('/history')
    expect(app.querySelector('[data-testid=history-view]')).not.toBeNull()
    expect(shell.calls.filter((c) => c.cmd === 'get_startup_status')).toHaveLength(1)
    expect(shell.listenerCount()).toBeGreaterThan(0)
    unmountBooted()
    await flushPromises()
    expect(app.children).toHaveLength(0)
    expect(shell.listenerCount()).toBe(0)
  })

  it("starts loading the window's view while the start-up status is still unanswered", async () => {
    let answer: (status: { status: 'ready' }) => void = () => {}
    installFakeShell({ get_startup_status: () => new Promise((resolve) => (answer = resolve)) })
    const route = routes.find((r) => r.path === '/about')!
    const load = vi.spyOn(route as { component: () => unknown }, 'component')
    window.location.hash = '#/about'
    const booted = bootPage()
    await flushPromises()
    expect(load).toHaveBeenCalled()
    answer({ status: 'ready' })
    await booted
    await flushPromises()
    expect(document.querySelector('[data-testid=about-window]')).not.toBeNull()
  })

  it('sends every window to the start-up error view after a failed start-up', async () => {
    const shell = installFakeShell({ get_startup_status: () => failed }, 'settings')
    const app = await boot('/settings')
    expect(window.location.hash).toBe('#/startup-error')
    expect(app.querySelector('[data-testid=startup-error-message]')?.textContent?.trim()).toBe('数据库初始化失败。')
    // The view takes the cached status; the page made one query in all and never read the preferences.
    const commands = shell.calls.map((c) => c.cmd)
    expect(commands.filter((c) => c === 'get_startup_status')).toHaveLength(1)
    expect(commands).not.toContain('get_app_preferences')
  })

  it('mounts at once outside the shell, without a query', async () => {
    const app = await boot('/about')
    expect(app.querySelector('[data-testid=about-window]')).not.toBeNull()
    expect(getCachedStartupStatus()).toBeUndefined()
  })

  it('shows the root without content for a fragment that names no route', async () => {
    const app = await boot('/nowhere')
    expect(app.querySelector('[data-adaptive-window]')).not.toBeNull()
    expect(app.querySelector('[data-view-placeholder], [data-testid=about-window]')).toBeNull()
  })
})

describe('StartupError view', () => {
  const mountView = () => mount(StartupError, { global: { plugins: [catalogues()] }, attachTo: document.body })
  const text = (w: ReturnType<typeof mountView>, id: string) => w.find(`[data-testid=${id}]`).text()

  it('shows a cached failure at once, with its code and cleaned detail', async () => {
    const shell = installFakeShell({ get_startup_status: () => failed })
    await waitForStartupStatus(commandClient.getStartupStatus)
    const wrapper = mountView()
    expect(text(wrapper, 'startup-error-message')).toBe('数据库初始化失败。')
    expect(text(wrapper, 'startup-error-info')).toContain('诊断代码：DATABASE_INIT_FAILED')
    expect(text(wrapper, 'startup-error-info')).toContain('技术详情： open [path] locked')
    expect(text(wrapper, 'startup-error')).toContain('现有设置和密钥没有被删除。请确认系统密钥环（例如 gnome-keyring 或 KeePassXC）已运行后重试。')
    await flushPromises()
    expect(shell.calls.filter((c) => c.cmd === 'get_startup_status')).toHaveLength(1)
    wrapper.unmount()
  })

  it('outside the shell reads "unknown" for 30000 ms, then shows the page-made failure', async () => {
    vi.useFakeTimers()
    const wrapper = mountView()
    expect(text(wrapper, 'startup-error-message')).toBe('正在读取初始化失败原因……')
    expect(wrapper.find('[data-testid=startup-error-info]').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(29000)
    expect(text(wrapper, 'startup-error-message')).toBe('正在读取初始化失败原因……')
    await vi.advanceTimersByTimeAsync(1500)
    expect(text(wrapper, 'startup-error-message')).toBe('无法读取应用初始化状态。')
    expect(text(wrapper, 'startup-error-info')).toContain('STARTUP_STATUS_UNAVAILABLE')
    wrapper.unmount()
  })

  it('renders in English when the interface language is English', async () => {
    installFakeShell({ get_startup_status: () => failed })
    window.localStorage.setItem('app-locale', 'en')
    resetCataloguesForTests()
    const wrapper = mountView()
    await flushPromises()
    expect(text(wrapper, 'startup-error')).toContain('Tervia Translator could not initialize')
    expect(text(wrapper, 'startup-error-info')).toContain('Diagnostic code：DATABASE_INIT_FAILED')
    expect(text(wrapper, 'startup-retry')).toBe('Retry')
    wrapper.unmount()
  })

  describe('Retry', () => {
    let reload: ReturnType<typeof vi.fn>
    beforeEach(() => {
      reload = vi.fn()
      vi.spyOn(window, 'location', 'get').mockReturnValue({ ...window.location, reload } as unknown as Location)
    })

    it('asks the shell to restart, once, in a window that may restart', async () => {
      let restarts = 0
      installFakeShell({ get_startup_status: () => failed, 'plugin:process|restart': () => void (restarts += 1) })
      const wrapper = mountView()
      await flushPromises()
      await wrapper.find('[data-testid=startup-retry]').trigger('click')
      await wrapper.find('[data-testid=startup-retry]').trigger('click')
      await flushPromises()
      expect(restarts).toBe(1)
      expect(wrapper.find('[data-testid=startup-retry]').attributes('disabled')).toBeDefined()
      expect(reload).not.toHaveBeenCalled()
      wrapper.unmount()
    })

    it('reloads the page when the restart is refused', async () => {
      installFakeShell(
        {
          get_startup_status: () => failed,
          'plugin:process|restart': () => {
            throw new CommandRefusal('plugin:process|restart not allowed on window "settings"')
          },
        },
        'settings',
      )
      const wrapper = mountView()
      await flushPromises()
      await wrapper.find('[data-testid=startup-retry]').trigger('click')
      await flushPromises()
      expect(reload).toHaveBeenCalledTimes(1)
      wrapper.unmount()
    })

    it('does not reload once the view is gone', async () => {
      let refuse: (e: unknown) => void = () => {}
      installFakeShell({
        get_startup_status: () => failed,
        'plugin:process|restart': () => new Promise((_, reject) => (refuse = reject)),
      })
      const wrapper = mountView()
      await flushPromises()
      await wrapper.find('[data-testid=startup-retry]').trigger('click')
      wrapper.unmount()
      refuse(new CommandRefusal('refused'))
      await flushPromises()
      expect(reload).not.toHaveBeenCalled()
    })
  })
})
