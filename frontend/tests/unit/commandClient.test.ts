import { afterEach, describe, expect, it, vi } from 'vitest'
import contract from '@/api/commands.json'
import { SHELL_EVENTS } from '@/api/bridge'
import { commandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import { createLazyListener } from '@/api/lazyListener'
import { toSecretChange } from '@/api/secrets'
import { isInsideShell } from '@/api/shell'
import { CommandRefusal, installFakeShell, removeFakeShell } from './fakeShell'

afterEach(() => removeFakeShell())

const sampleArgs: Record<string, unknown[]> = {
  saveAppPreferences: [{}],
  testProviderProfile: ['openai', 'gpt'],
  listProviderModels: ['openai'],
  updateProviderProfile: [{}],
  createProviderProfile: [{}],
  deleteProviderProfile: ['x'],
  updateSpeechProviderProfile: [{}],
  testSpeechProviderProfile: ['mimo', 'm'],
  listSpeechProviderModels: ['mimo'],
  startTranslation: [{}],
  startSpeech: ['hi'],
  getHistoryPage: [20, 0],
  deleteHistoryEntry: [1],
  setMainPinned: [true],
  resizeMainWindow: [300],
  resizeAdaptiveWindow: [300],
  openPrivacyPanel: ['accessibility'],
}

// A client method is named after the command it sends: getStartupStatus sends get_startup_status.
const commandOf = (method: string) => method.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)
const methods = Object.entries(commandClient).filter(([name]) => !name.startsWith('listen'))
const listenerMethods = Object.entries(commandClient).filter(([name]) => name.startsWith('listen'))

describe('command contract', () => {
  it('lists each program command once', () => {
    expect(new Set(contract.commands).size).toBe(contract.commands.length)
  })

  it('sends from each method the one command it is named after, and together every listed command', async () => {
    // The fake shell answers only the listed commands; any other name fails the call.
    const shell = installFakeShell(Object.fromEntries(contract.commands.map((c) => [c, () => null])))
    const sent: Record<string, string[]> = {}
    for (const [name, method] of methods) {
      const from = shell.calls.length
      await (method as (...a: unknown[]) => Promise<unknown>)(...(sampleArgs[name] ?? []))
      sent[name] = shell.calls.slice(from).map((c) => c.cmd)
    }
    expect(sent).toEqual(Object.fromEntries(methods.map(([name]) => [name, [commandOf(name)]])))
    expect(Object.values(sent).flat().sort()).toEqual([...contract.commands].sort())
  })
})

describe('listened events', () => {
  it('listens from each method on its own event, one the backend or the shell emits', async () => {
    const heard: Record<string, string[]> = {}
    for (const [name, method] of listenerMethods) {
      const shell = installFakeShell()
      await (method as (h: () => void) => Promise<unknown>)(() => {})
      heard[name] = shell.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => String(c.args.event))
    }
    expect(heard).toEqual({
      listenTranslation: ['translation://event'],
      listenMainShow: ['main-show'],
      listenProviderConfigChanged: ['provider-config-changed'],
      listenWindowFocus: ['tervia://focus'],
      listenSettingsChanged: ['settings-changed'],
    })
    const known = [...contract.events, ...Object.values(SHELL_EVENTS)]
    for (const event of Object.values(heard).flat()) expect(known).toContain(event)
  })

  it('hands the whole record to the provider-config and focus handlers, the payload to the others', async () => {
    const shell = installFakeShell()
    const seen: unknown[] = []
    await commandClient.listenProviderConfigChanged((e) => seen.push(e))
    await commandClient.listenWindowFocus((e) => seen.push(e))
    shell.emit('provider-config-changed', null)
    shell.emit('tervia://focus', true, 'settings')
    expect(seen).toEqual([
      expect.objectContaining({ event: 'provider-config-changed', payload: null }),
      expect.objectContaining({ event: 'tervia://focus', windowLabel: 'settings', payload: true }),
    ])
  })
})

describe('commandClient arguments', () => {
  it('sends null for a missing request id and keeps an empty model', async () => {
    const shell = installFakeShell({
      cancel_translation: () => true,
      cancel_speech: () => false,
      test_provider_profile: () => ({}),
      test_speech_provider_profile: () => ({}),
    })
    expect(await commandClient.cancelTranslation()).toBe(true)
    expect(await commandClient.cancelSpeech(undefined)).toBe(false)
    await commandClient.testProviderProfile('openai', '')
    await commandClient.testProviderProfile('openai')
    await commandClient.testSpeechProviderProfile('mimo', null)
    expect(shell.calls.map((c) => c.args)).toEqual([
      { requestId: null },
      { requestId: null },
      { request: { id: 'openai', model: '' } },
      { request: { id: 'openai', model: null } },
      { request: { id: 'mimo', model: null } },
    ])
  })

  it('passes a failure value through unchanged', async () => {
    const appError = { code: 'NO_ACTIVE_PROVIDER', message_key: 'errors.noActiveProvider', message: 'x', retryable: false }
    installFakeShell({
      start_translation: () => {
        throw new CommandRefusal(appError)
      },
      hide_window: () => {
        throw new CommandRefusal('权限助手窗口未创建')
      },
    })
    await expect(commandClient.startTranslation({ text: 'a', language: { mode: 'auto', primary_target: 'zh-CN', secondary_target: 'en' } })).rejects.toEqual(appError)
    await expect(commandClient.hideWindow()).rejects.toBe('权限助手窗口未创建')
  })

  it('fails every call at once outside the shell', async () => {
    expect(isInsideShell()).toBe(false)
    await expect(commandClient.getAppInfo()).rejects.toBeInstanceOf(Error)
    await expect(commandClient.listenMainShow(() => {})).rejects.toBeInstanceOf(Error)
  })
})

describe('listeners', () => {
  it('hands "" for a null main-show payload and the payload of other events', async () => {
    const shell = installFakeShell()
    const texts: string[] = []
    const prefs: unknown[] = []
    await commandClient.listenMainShow((t) => texts.push(t))
    await commandClient.listenSettingsChanged((p) => prefs.push(p))
    shell.emit('main-show', null)
    shell.emit('main-show', 'hello')
    shell.emit('settings-changed', { theme: 'light' })
    expect(texts).toEqual(['', 'hello'])
    expect(prefs).toEqual([{ theme: 'light' }])
  })

  it('stops delivering after the removal operation', async () => {
    const shell = installFakeShell()
    const seen: unknown[] = []
    const unlisten = await commandClient.listenTranslation((e) => seen.push(e))
    shell.emit('translation://event', { type: 'chunk', data: { request_id: 'r', sequence: 1, content: 'a' } })
    unlisten()
    shell.emit('translation://event', { type: 'chunk', data: { request_id: 'r', sequence: 2, content: 'b' } })
    expect(seen).toHaveLength(1)
  })
})

describe('normalizeCommandError', () => {
  it.each([
    ['权限助手窗口未创建', { code: 'UNKNOWN', message_key: 'errors.unknown', message: '权限助手窗口未创建', retryable: false }],
    [{ code: null, message: 'boom' }, { code: 'UNKNOWN', message_key: 'errors.unknown', message: 'boom', retryable: false }],
    [
      { code: 'DB_OPERATION_FAILED', message_key: 'errors.database', message: 'locked', retryable: true },
      { code: 'DB_OPERATION_FAILED', message_key: 'errors.database', message: 'locked', retryable: true },
    ],
    [{ code: 7 }, { code: '7', message_key: 'errors.unknown', message: '', retryable: false }],
    [new Error('bridge gone'), { code: 'UNKNOWN', message_key: 'errors.unknown', message: 'bridge gone', retryable: false }],
    [null, { code: 'UNKNOWN', message_key: 'errors.unknown', message: 'null', retryable: false }],
  ])('%j', (input, expected) => {
    expect(normalizeCommandError(input)).toEqual(expected)
  })

  it('reads an inherited code', () => {
    const proto = { code: 'X' }
    const error = Object.create(proto) as object
    expect(normalizeCommandError(error).code).toBe('X')
  })
})

describe('createLazyListener', () => {
  function deferredMethod() {
    const removals = vi.fn()
    let resolve: () => void = () => {}
    let reject: (e: unknown) => void = () => {}
    const method = vi.fn(
      () =>
        new Promise<() => void>((res, rej) => {
          resolve = () => res(removals)
          reject = rej
        }),
    )
    return { method, removals, resolve: () => resolve(), reject: (e: unknown) => reject(e) }
  }

  it('registers once for overlapping installs', async () => {
    const m = deferredMethod()
    const listener = createLazyListener(m.method, () => {})
    const a = listener.install()
    const b = listener.install()
    m.resolve()
    await Promise.all([a, b])
    await listener.install()
    expect(m.method).toHaveBeenCalledTimes(1)
    listener.dispose()
    expect(m.removals).toHaveBeenCalledTimes(1)
  })

  it('removes a registration that completes after dispose', async () => {
    const m = deferredMethod()
    const listener = createLazyListener(m.method, () => {})
    const pending = listener.install()
    listener.dispose()
    m.resolve()
    await pending
    expect(m.removals).toHaveBeenCalledTimes(1)
  })

  it('forgets a failed registration so the next install tries again', async () => {
    const m = deferredMethod()
    const listener = createLazyListener(m.method, () => {})
    const first = listener.install()
    m.reject(new Error('refused'))
    await expect(first).rejects.toThrow('refused')
    const second = listener.install()
    m.resolve()
    await second
    expect(m.method).toHaveBeenCalledTimes(2)
  })
})

describe('toSecretChange', () => {
  it.each([
    ['  sk-123  ', false, { action: 'replace', value: 'sk-123' }],
    ['   ', false, { action: 'unchanged' }],
    ['', false, { action: 'unchanged' }],
    ['sk-123', true, { action: 'clear' }],
  ])('%j clear=%s', (typed, clear, expected) => {
    expect(toSecretChange(typed, clear)).toEqual(expected)
  })
})
