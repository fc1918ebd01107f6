// The permission guide over the three platforms it tells apart, through the fake shell and fake timers:
// the mount checks, the 1500 ms poll, the buttons and their toasts.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import PermissionGuide from '@/views/PermissionGuide.vue'
import { createCatalogues } from '@/i18n'
import { guidePlatform } from '@/composables/usePermissionGuide'
import { CommandRefusal, installFakeShell } from './fakeShell'
import { windowSession } from './windowSession'

type Shell = ReturnType<typeof installFakeShell>
const session = windowSession()
let platformText = 'MacIntel'

beforeEach(() => {
  Object.defineProperty(window.navigator, 'platform', { configurable: true, get: () => platformText })
})

const platforms = [
  { name: 'Mac', text: 'MacIntel', kind: 'mac' },
  { name: 'Linux', text: 'Linux x86_64', kind: 'linux' },
  { name: 'other', text: 'Win32', kind: 'other' },
] as const

// Answers of check_accessibility in turn (the last one repeats); a function answers itself.
function shellWith(checks: Array<boolean | (() => unknown)>, answers: Parameters<typeof installFakeShell>[0] = {}): Shell {
  const queue = [...checks]
  return installFakeShell(
    {
      check_accessibility: () => {
        const next = queue.length > 1 ? queue.shift()! : queue[0]
        return typeof next === 'function' ? next() : next
      },
      get_app_bundle_path: () => '/opt/Tervia.AppDir',
      open_privacy_panel: () => null,
      reveal_app_in_finder: () => null,
      ...answers,
    },
    'permissions',
  )
}

async function mountGuide(platform: string, locale = 'zh-CN') {
  platformText = platform
  const wrapper = mount(PermissionGuide, { global: { plugins: [createCatalogues(locale)] }, attachTo: document.body })
  session.mounted.push(wrapper)
  await flushPromises()
  return wrapper
}

const checks = (shell: Shell) => shell.calls.filter((c) => c.cmd === 'check_accessibility').length
const commands = (shell: Shell) => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'))
const has = (testid: string) => document.querySelector(`[data-testid=${testid}]`) !== null
const text = (testid: string) => document.querySelector(`[data-testid=${testid}]`)?.textContent?.trim() ?? ''
const pillGranted = () => document.querySelector('[data-testid=permission-pill]')?.getAttribute('data-granted')
const advance = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}
const press = async (testid: string) => {
  ;(document.querySelector(`[data-testid=${testid}]`) as HTMLButtonElement).click()
  await flushPromises()
}

it.each([
  ['MacIntel', 'mac'],
  ['Linux x86_64', 'linux'],
  ['Linux aarch64', 'linux'],
  ['Win32', 'other'],
  ['', 'other'],
])('platform text %j is %s', (text, kind) => {
  expect(guidePlatform(text)).toBe(kind)
})

describe.each(platforms)('on $name', ({ text: platform, kind }) => {
  const supported = kind !== 'other'

  it('granted at mount: no poll, the granted pill and panel', async () => {
    const shell = shellWith([true])
    await mountGuide(platform)
    await advance(6000)
    expect(checks(shell)).toBe(supported ? 1 : 0)
    expect(commands(shell)).toEqual(supported ? ['check_accessibility', 'get_app_bundle_path'] : [])
    expect(pillGranted()).toBe(supported ? 'true' : 'false')
    expect(has('permission-panel')).toBe(supported)
    expect(has('permission-mac-only')).toBe(!supported)
    expect(has('permission-flow')).toBe(kind === 'mac')
    // The Linux steps explain a missing display; with one there they are not needed.
    expect(has('permission-linux-steps')).toBe(false)
    expect(has('permission-open-settings')).toBe(kind === 'mac')
    expect(text('permission-eyebrow')).toBe(kind === 'linux' ? 'Tervia Translator · Linux' : 'Tervia Translator · macOS')
    if (supported) expect(text('permission-path')).toBe('已找到应用位置')
    expect(session.toasts).toEqual([])
  })

  it('granted during the poll: the pill turns within 1500 ms, silently, and checks stop', async () => {
    const shell = shellWith([false, false, true])
    await mountGuide(platform, 'en')
    expect(pillGranted()).toBe('false')
    expect(has('permission-linux-steps')).toBe(kind === 'linux')
    await advance(1500)
    expect(checks(shell)).toBe(supported ? 2 : 0)
    expect(pillGranted()).toBe('false')
    await advance(1500)
    expect(checks(shell)).toBe(supported ? 3 : 0)
    expect(pillGranted()).toBe(supported ? 'true' : 'false')
    if (kind === 'mac') expect(text('permission-heading')).toBe('Accessibility access is on')
    if (kind === 'linux') expect(text('permission-heading')).toBe('Keyboard shortcuts are ready')
    await advance(15000)
    expect(checks(shell)).toBe(supported ? 3 : 0)
    expect(session.toasts).toEqual([])
  })

  it('a tick meeting a running check is skipped', async () => {
    let release: (value: boolean) => void = () => {}
    let first = true
    const shell = shellWith([
      () => {
        if (first) {
          first = false
          return false
        }
        return new Promise<boolean>((r) => (release = r))
      },
    ])
    await mountGuide(platform)
    await advance(1500)
    expect(checks(shell)).toBe(supported ? 2 : 0)
    await advance(4500)
    expect(checks(shell)).toBe(supported ? 2 : 0)
    release(false)
    await flushPromises()
    await advance(1500)
    expect(checks(shell)).toBe(supported ? 3 : 0)
  })

  it('check again reports the state as information and a failure as its text', async () => {
    if (!supported) return
    let fail = false
    shellWith([() => {
      if (fail) throw new CommandRefusal('display :0 went away')
      return false
    }])
    await mountGuide(platform)
    await press('permission-recheck')
    fail = true
    await press('permission-recheck')
    expect(session.toasts.map((t) => [t.message, t.type])).toEqual([
      [kind === 'linux' ? '仍未检测到提供 XInput 2.2 的 X11 显示' : '暂未检测到权限，请确认开关已打开', 'info'],
      ['display :0 went away', 'error'],
    ])
    expect(pillGranted()).toBe('false')
  })

  it('the folder button: success toast, failure as plain text; a failed path read', async () => {
    if (!supported) return
    let fail = false
    shellWith([false], {
      get_app_bundle_path: () => {
        throw new CommandRefusal('无法定位应用路径')
      },
      reveal_app_in_finder: () => {
        if (fail) throw new CommandRefusal('Failed to execute child process “xdg-open” (No such file or directory)')
        return null
      },
    })
    await mountGuide(platform)
    expect(text('permission-path')).toBe('无法读取应用位置')
    expect(text('permission-reveal')).toBe(kind === 'linux' ? '打开应用文件夹' : '在 Finder 中显示')
    await press('permission-reveal')
    fail = true
    await press('permission-reveal')
    expect(session.toasts.map((t) => [t.message, t.type])).toEqual([
      ['无法定位应用路径', 'error'],
      [kind === 'linux' ? '已打开应用文件夹' : '已在 Finder 中显示应用', 'info'],
      ['Failed to execute child process “xdg-open” (No such file or directory)', 'error'],
    ])
  })
})

describe('Mac only', () => {
  it('opening the settings pane while the poll runs starts no second poll', async () => {
    const shell = shellWith([false], { open_privacy_panel: () => null })
    await mountGuide('MacIntel')
    await press('permission-open-settings')
    expect(shell.calls.find((c) => c.cmd === 'open_privacy_panel')?.args).toEqual({ panel: 'accessibility' })
    expect(session.toasts.map((t) => t.message)).toEqual(['已打开辅助功能设置'])
    await advance(1500)
    expect(checks(shell)).toBe(2)
  })

  it('polls while the window is hidden, as the backend expects of a Mac', async () => {
    session.hidden = true
    const shell = shellWith([false])
    await mountGuide('MacIntel')
    await advance(3000)
    expect(checks(shell)).toBe(3)
  })
})

describe('Linux only', () => {
  it('a hidden guide does not poll; showing it checks at once', async () => {
    session.hidden = true
    const shell = shellWith([false, false, true])
    await mountGuide('Linux x86_64')
    expect(checks(shell)).toBe(1)
    await advance(9000)
    expect(checks(shell)).toBe(1)
    session.hidden = false
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(checks(shell)).toBe(2)
    await advance(1500)
    expect(checks(shell)).toBe(3)
    expect(pillGranted()).toBe('true')
    await advance(6000)
    expect(checks(shell)).toBe(3)
  })
})

it('outside the shell nothing is called and the buttons are disabled', async () => {
  await mountGuide('Linux x86_64')
  await advance(3000)
  expect((document.querySelector('[data-testid=permission-recheck]') as HTMLButtonElement).disabled).toBe(true)
  expect((document.querySelector('[data-testid=permission-reveal]') as HTMLButtonElement).disabled).toBe(true)
})
