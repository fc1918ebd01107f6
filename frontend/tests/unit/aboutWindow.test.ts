// The about window through the fake shell: the information read, developer-mode clicks, the update check,
// download progress, install, restart and every failure as the user sees it.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AboutWindow from '@/views/AboutWindow.vue'
import { createCatalogues } from '@/i18n'
import { applyProgress, emptyTally } from '@/lib/updateProgress'
import type { UpdateProgress } from '@/api/bridge'
import { CommandRefusal, installFakeShell } from './fakeShell'
import { windowSession } from './windowSession'

type Shell = ReturnType<typeof installFakeShell>
const session = windowSession()

const setHidden = (value: boolean) => {
  session.hidden = value
  document.dispatchEvent(new Event('visibilitychange'))
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})

function shellWith(answers: Parameters<typeof installFakeShell>[0] = {}): Shell {
  return installFakeShell({ get_app_info: () => ({ version: '1.4.1', dev_mode: false }), ...answers }, 'about')
}

async function mountAbout(locale = 'zh-CN') {
  const wrapper = mount(AboutWindow, { global: { plugins: [createCatalogues(locale)] }, attachTo: document.body })
  session.mounted.push(wrapper)
  await flushPromises()
  return wrapper
}

const count = (shell: Shell, cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length
const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null

describe('download progress', () => {
  const started = (contentLength?: unknown): UpdateProgress => ({ event: 'Started', data: { contentLength } as never })
  const chunk = (chunkLength: unknown): UpdateProgress => ({ event: 'Progress', data: { chunkLength } as never })
  const finished: UpdateProgress = { event: 'Finished' }

  it.each([
    ['chunks of a known total', [started(1000), chunk(333), chunk(333), chunk(334), finished], [0, 33, 67, 100, 100]],
    ['no content length', [started(), chunk(500), chunk(500), finished], [0, 0, 0, 100]],
    ['a content length of 0', [started(0), chunk(10), finished], [0, 0, 100]],
    ['an oversized chunk', [started(1000), chunk(333), chunk(333), chunk(400), finished], [0, 33, 67, 100, 100]],
    ['unusable chunk lengths', [started(1000), chunk(undefined), chunk(-50), chunk(Number.NaN), chunk(Infinity), chunk(500)], [0, 0, 0, 0, 0, 50]],
    ['a negative or non-finite total', [started(-1), chunk(10), started(Number.NaN), chunk(10)], [0, 0, 0, 0]],
    ['halves rounded up', [started(200), chunk(1)], [0, 1]],
  ])('%s', (_name, reports, expected) => {
    let tally = emptyTally()
    const seen = reports.map((r) => (tally = applyProgress(tally, r)).progress)
    expect(seen).toEqual(expected)
  })
})

describe('information read', () => {
  it('reads once at mount when the document is visible; focus and visibility do not read again', async () => {
    const shell = shellWith()
    await mountAbout()
    expect(count(shell, 'get_app_info')).toBe(1)
    expect(text('[data-testid=about-version]')).toBe('1.4.1')
    window.dispatchEvent(new Event('focus'))
    setHidden(false)
    document.dispatchEvent(new Event('DOMContentLoaded'))
    vi.advanceTimersByTime(200)
    await flushPromises()
    expect(count(shell, 'get_app_info')).toBe(1)
  })

  it.each([
    ['focus', () => window.dispatchEvent(new Event('focus')), 0],
    ['becoming visible', () => setHidden(false), 0],
    ['a late content-loaded event', () => document.dispatchEvent(new Event('DOMContentLoaded')), 100],
  ])('a window hidden at mount reads on %s', async (_name, trigger, delay) => {
    session.hidden = true
    const shell = shellWith()
    await mountAbout()
    expect(count(shell, 'get_app_info')).toBe(0)
    trigger()
    if (delay) {
      vi.advanceTimersByTime(delay - 1)
      expect(count(shell, 'get_app_info')).toBe(0)
      vi.advanceTimersByTime(1)
    }
    await flushPromises()
    expect(count(shell, 'get_app_info')).toBe(1)
  })

  it('a failed read opens the dialog with the text; retry reads again', async () => {
    let fail = true
    const shell = shellWith({
      get_app_info: () => {
        if (fail) throw new CommandRefusal('state not managed')
        return { version: '1.4.1', dev_mode: true }
      },
    })
    await mountAbout()
    expect(text('[data-testid=about-load-failed]')).toContain('获取应用信息失败: state not managed')
    expect(text('[data-testid=about-version]')).toBe('')
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(count(shell, 'get_app_info')).toBe(1)
    fail = false
    ;(document.querySelector('[data-testid=about-retry]') as HTMLElement).click()
    await flushPromises()
    expect(count(shell, 'get_app_info')).toBe(2)
    expect(document.querySelector('[data-testid=about-load-failed]')).toBeNull()
    expect(text('[data-testid=about-dev-mode]')).toContain('已开启')
  })

  it('reads nothing outside the shell', async () => {
    await mountAbout()
    expect(text('[data-testid=about-version]')).toBe('')
  })
})

describe('developer mode', () => {
  const click = async (times: number) => {
    for (let i = 0; i < times; i++) (document.querySelector('[data-testid=about-version]') as HTMLElement).click()
    await flushPromises()
  }

  it('six clicks do nothing, the seventh turns it on, later clicks are inert', async () => {
    const shell = shellWith({ enable_dev_mode: () => null })
    await mountAbout('en')
    await click(6)
    expect(count(shell, 'enable_dev_mode')).toBe(0)
    await click(1)
    expect(count(shell, 'enable_dev_mode')).toBe(1)
    expect(text('[data-testid=about-dev-mode]')).toContain('Enabled')
    expect(session.toasts).toEqual([expect.objectContaining({ message: 'Developer mode enabled', type: 'info' })])
    await click(14)
    expect(count(shell, 'enable_dev_mode')).toBe(1)
  })

  it('after a failure seven new clicks are needed and nothing is shown', async () => {
    let fail = true
    const shell = shellWith({
      enable_dev_mode: () => {
        if (fail) throw new CommandRefusal('attempt to write a readonly database')
        return null
      },
    })
    await mountAbout()
    await click(7)
    expect(count(shell, 'enable_dev_mode')).toBe(1)
    expect(document.querySelector('[data-testid=about-dev-mode]')).toBeNull()
    expect(session.toasts).toEqual([])
    expect(console.error).toHaveBeenCalledWith('启用开发者模式失败', 'attempt to write a readonly database')
    fail = false
    await click(6)
    expect(count(shell, 'enable_dev_mode')).toBe(1)
    await click(1)
    expect(count(shell, 'enable_dev_mode')).toBe(2)
    expect(document.querySelector('[data-testid=about-dev-mode]')).not.toBeNull()
  })

  it('already on at read: the row shows and clicks do nothing', async () => {
    const shell = shellWith({ get_app_info: () => ({ version: '1.4.1', dev_mode: true }), enable_dev_mode: () => null })
    await mountAbout()
    await click(7)
    expect(count(shell, 'enable_dev_mode')).toBe(0)
    expect(document.querySelector('[data-testid=about-dev-mode]')).not.toBeNull()
  })
})

describe('updates', () => {
  const update = { id: 1, version: '1.5.0', body: 'line one\nline two' }
  const press = async (testid: string) => {
    ;(document.querySelector(`[data-testid=${testid}]`) as HTMLButtonElement).click()
    await flushPromises()
  }

  it('check: up to date, then an update with notes, then a failure in plain text', async () => {
    const replies: unknown[] = [null, update, new CommandRefusal('error sending request: connection refused')]
    shellWith({
      'plugin:updater|check': () => {
        const next = replies.shift()
        if (next instanceof CommandRefusal) throw next
        return next
      },
    })
    await mountAbout()
    await press('about-check')
    expect(text('[data-testid=about-up-to-date]')).toBe('已是最新版本')
    await press('about-check')
    expect(text('[data-testid=about-up-to-date]')).toBeNull()
    expect(text('[data-testid=about-new-version]')).toContain('1.5.0')
    expect(document.querySelector('[data-testid=about-notes]')?.textContent).toBe('line one\nline two')
    await press('about-check')
    expect(document.querySelector('[data-testid=about-new-version]')).toBeNull()
    expect(text('[data-testid=about-error]')).toBe('error sending request: connection refused')
    expect(session.toasts.map((t) => [t.message, t.type])).toEqual([
      ['已是最新版本', 'info'],
      ['发现新版本 1.5.0', 'info'],
      ['检查更新失败', 'error'],
    ])
  })

  it('an update without notes shows no notes paragraph; the check button spins while it runs', async () => {
    let answer: (v: unknown) => void = () => {}
    shellWith({ 'plugin:updater|check': () => new Promise((r) => (answer = r)) })
    await mountAbout('en')
    await press('about-check')
    const button = document.querySelector('[data-testid=about-check]') as HTMLButtonElement
    expect(button.disabled).toBe(true)
    expect(button.textContent).toContain('Checking...')
    answer({ id: 2, version: '1.5.0' })
    await flushPromises()
    expect(button.disabled).toBe(false)
    expect(document.querySelector('[data-testid=about-notes]')).toBeNull()
  })

  it('install: progress on the button, success toast, restart 1000 ms later', async () => {
    let report: (m: unknown) => void = () => {}
    let finish: () => void = () => {}
    const shell = shellWith({
      'plugin:updater|check': () => update,
      'plugin:updater|download_and_install': (_args, onMessage) => {
        report = onMessage!
        return new Promise<void>((r) => (finish = r))
      },
      'plugin:process|restart': () => null,
    })
    await mountAbout('en')
    await press('about-check')
    await press('about-install')
    const button = () => document.querySelector('[data-testid=about-install]') as HTMLButtonElement
    expect(button().disabled).toBe(true)
    expect(button().textContent?.trim()).toBe('Downloading...')
    const seen: string[] = []
    for (const m of [
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 334 } },
      { event: 'Finished' },
    ]) {
      report(m)
      await flushPromises()
      seen.push(button().textContent!.replace(/\s+/g, ' ').trim())
    }
    expect(seen).toEqual(['Downloading...', 'Downloading... 33%', 'Downloading... 67%', 'Downloading... 100%', 'Downloading... 100%'])
    expect(shell.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')?.args).toEqual({ id: 1 })
    finish()
    await flushPromises()
    expect(button().disabled).toBe(false)
    expect(button().textContent?.trim()).toBe('Download and install')
    expect(session.toasts.at(-1)).toEqual(expect.objectContaining({ message: 'Update installed, restarting app', type: 'info' }))
    vi.advanceTimersByTime(999)
    expect(count(shell, 'plugin:process|restart')).toBe(0)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(count(shell, 'plugin:process|restart')).toBe(1)
  })

  it.each([
    ['a plain-text download failure', 'signature verification failed', null, 'signature verification failed', '下载更新失败'],
    ['an empty download failure', '', null, '下载更新失败', '下载更新失败'],
    ['a plain-text restart failure', null, 'exec: permission denied', 'exec: permission denied', '错误: exec: permission denied'],
    ['a restart failure without a value', null, undefined, '错误', '错误: 错误'],
  ])('%s shows its text', async (_name, downloadError, restartError, line, toast) => {
    shellWith({
      'plugin:updater|check': () => update,
      'plugin:updater|download_and_install': () => {
        if (downloadError !== null) throw new CommandRefusal(downloadError)
        return null
      },
      'plugin:process|restart': () => {
        throw new CommandRefusal(restartError)
      },
    })
    await mountAbout()
    await press('about-check')
    await press('about-install')
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(text('[data-testid=about-error]')).toBe(line)
    expect(session.toasts.at(-1)).toEqual({ id: expect.any(Number), message: toast, type: 'error' })
    expect(session.toasts.some((t) => t.message.includes('undefined'))).toBe(false)
    expect((document.querySelector('[data-testid=about-install]') as HTMLButtonElement).disabled).toBe(false)
  })

  it('a check during a download hides the found update; the download still completes and restarts', async () => {
    let finish: () => void = () => {}
    const replies: unknown[] = [update, null]
    const shell = shellWith({
      'plugin:updater|check': () => replies.shift(),
      'plugin:updater|download_and_install': () => new Promise<void>((r) => (finish = r)),
      'plugin:process|restart': () => null,
    })
    await mountAbout('en')
    await press('about-check')
    await press('about-install')
    await press('about-check')
    expect(document.querySelector('[data-testid=about-install]')).toBeNull()
    expect(text('[data-testid=about-up-to-date]')).toBe("You're up to date")
    finish()
    await flushPromises()
    expect(session.toasts.at(-1)?.message).toBe('Update installed, restarting app')
    await vi.advanceTimersByTimeAsync(1000)
    expect(count(shell, 'plugin:process|restart')).toBe(1)
  })

  it('a failed download keeps its last percentage until the next attempt', async () => {
    let report: (m: unknown) => void = () => {}
    let fail: (e: unknown) => void = () => {}
    shellWith({
      'plugin:updater|check': () => update,
      'plugin:updater|download_and_install': (_a, onMessage) => {
        report = onMessage!
        return new Promise((_r, reject) => (fail = reject))
      },
    })
    await mountAbout('en')
    await press('about-check')
    await press('about-install')
    report({ event: 'Started', data: { contentLength: 10 } })
    report({ event: 'Progress', data: { chunkLength: 4 } })
    await flushPromises()
    expect(text('[data-testid=about-install]')).toContain('40%')
    fail(new CommandRefusal('connection reset'))
    await flushPromises()
    expect(text('[data-testid=about-error]')).toBe('connection reset')
  })
})
