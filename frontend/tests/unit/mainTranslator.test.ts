import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import MainTranslator from '@/views/MainTranslator.vue'
import LanguageBar from '@/components/translator/LanguageBar.vue'
import { catalogues, resetCataloguesForTests } from '@/i18n'
import { subscribeToasts, type Toast } from '@/lib/toast'
import { createDragTracker, isDragPress } from '@/lib/dragRegion'
import { isTranslateKey, lineHeightOf, suppressesNewline, type KeyLike } from '@/lib/translatorInput'
import { useSettingsStore } from '@/stores/settings'
import type { TranslationEvent } from '@/api/types'
import { CommandRefusal, installFakeShell, removeFakeShell, type Call } from './fakeShell'

const profile = { id: 'openai', display_name: 'OpenAI', active: true, model: 'gpt-4.1-mini', api_key_configured: true }
const appError = (code: string, message: string) =>
  new CommandRefusal({ code, message_key: 'errors.x', message, retryable: false })

let shell: ReturnType<typeof installFakeShell>
let toasts: Toast[]
let unsubscribe: () => void
let wrapper: VueWrapper | null
let starts: number

const callsOf = (cmd: string): Call[] => shell.calls.filter((c) => c.cmd === cmd)
const box = () => wrapper!.find<HTMLTextAreaElement>('[data-testid=source-text]')
const send = (event: TranslationEvent) => shell.emit('translation://event', event)

function setup(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  starts = 0
  shell = installFakeShell({
    get_app_preferences: () => ({ theme: 'dark', primary_target: 'ja', secondary_target: 'fr', locale: 'zh-CN', hotkey_double_copy: true, hotkey_alt_space: true }),
    get_active_provider_status: () => ({ configured: true, profile }),
    get_main_pinned: () => false,
    set_main_pinned: () => null,
    resize_main_window: () => null,
    hide_window: () => null,
    show_settings_window: () => null,
    cancel_translation: () => false,
    cancel_speech: () => false,
    start_translation: () => {
      starts += 1
      return { request_id: `R${starts}`, detected_source_lang: 'en', target_lang: 'ja', provider: 'openai', model: 'gpt' }
    },
    ...answers,
  })
}

async function mountView() {
  wrapper = mount(MainTranslator, { global: { plugins: [catalogues()] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetCataloguesForTests()
  window.localStorage.clear()
  toasts = []
  unsubscribe = subscribeToasts((t) => toasts.push(t))
  wrapper = null
})
afterEach(() => {
  wrapper?.unmount()
  unsubscribe()
  removeFakeShell()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('mount', () => {
  it('installs the listeners, reads the pin flag, the targets and the provider, then reports its height once', async () => {
    setup()
    await mountView()
    const commands = shell.calls.filter((c) => c.cmd !== 'plugin:event|listen').map((c) => c.cmd)
    expect(commands).toEqual(['get_main_pinned', 'get_app_preferences', 'get_active_provider_status', 'resize_main_window'])
    const events = callsOf('plugin:event|listen').map((c) => c.args.event)
    expect(events.sort()).toEqual(['main-show', 'provider-config-changed', 'tervia://focus', 'translation://event'])
    const store = useSettingsStore()
    expect([store.primaryTarget, store.secondaryTarget]).toEqual(['ja', 'fr'])
    expect(wrapper!.find('[data-testid=provider-name]').text()).toBe('OpenAI')
    expect(wrapper!.find('[data-testid=model-name]').text()).toBe('gpt-4.1-mini')
  })

  it('shows the load failure with the full-width colon and registers no Escape handler', async () => {
    setup({ get_main_pinned: () => { throw new CommandRefusal('窗口状态不可用') } })
    await mountView()
    expect(toasts.map((t) => [t.message, t.type])).toEqual([['读取配置失败：窗口状态不可用', 'error']])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(callsOf('hide_window')).toEqual([])
    // The controller disposed itself: main-show no longer reaches the page.
    shell.emit('main-show', 'text')
    await flushPromises()
    expect(box().element.value).toBe('')
  })
})

describe('keys in the source box', () => {
  type Init = KeyboardEventInit & { keyCode?: number }
  it.each<[string, Init, boolean, boolean]>([
    ['Enter', {}, true, true],
    ['Ctrl+Enter', { ctrlKey: true }, true, true],
    ['Meta+Enter', { metaKey: true }, true, true],
    ['Shift+Enter', { shiftKey: true }, false, false],
    ['Ctrl+Shift+Enter', { ctrlKey: true, shiftKey: true }, false, false],
    ['Alt+Enter', { altKey: true }, false, false],
    ['Ctrl+Meta+Enter', { ctrlKey: true, metaKey: true }, false, false],
    ['Enter while composing', { isComposing: true }, false, false],
    ['Enter with key code 229', { keyCode: 229 }, false, false],
    ['an auto-repeated Enter', { repeat: true }, false, true],
  ])('%s translates: %s, suppresses the new line: %s', async (_name, init, translates, prevented) => {
    setup()
    await mountView()
    await box().setValue('  hello  ')
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init })
    if (init.keyCode !== undefined) Object.defineProperty(event, 'keyCode', { value: init.keyCode })
    box().element.dispatchEvent(event)
    await flushPromises()
    expect(callsOf('start_translation').length).toBe(translates ? 1 : 0)
    expect(event.defaultPrevented).toBe(prevented)
    if (translates) {
      expect(callsOf('start_translation')[0].args.request).toEqual({
        text: 'hello',
        language: { mode: 'auto', primary_target: 'ja', secondary_target: 'fr' },
      })
    }
  })

  it('three quick presses: only the third request is shown, and the dropped ones make no toast', async () => {
    const replies: ((v: unknown) => void)[] = []
    setup({ start_translation: () => new Promise((resolve) => replies.push(resolve)) })
    await mountView()
    await box().setValue('hello')
    for (let i = 0; i < 3; i += 1) await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(replies).toHaveLength(3)
    replies.forEach((resolve, i) =>
      resolve({ request_id: `Q${i}`, detected_source_lang: 'en', target_lang: 'ja', provider: 'openai', model: 'gpt' }),
    )
    await flushPromises()
    for (const id of ['Q0', 'Q1', 'Q2']) send({ type: 'chunk', data: { request_id: id, sequence: 1, content: id } })
    await flushPromises()
    expect(wrapper!.find('[data-testid=result-text]').text()).toBe('Q2')
    expect(callsOf('cancel_translation').map((c) => c.args.requestId).sort()).toEqual(['Q0', 'Q1'])
    expect(toasts).toEqual([])
  })

  it('does nothing in a blank box, whose buttons are disabled', async () => {
    setup()
    await mountView()
    await box().setValue('   ')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(callsOf('start_translation')).toEqual([])
    expect(wrapper!.find('[data-testid=translate-button]').attributes('disabled')).toBeDefined()
    expect(wrapper!.find('[data-testid=source-speech]').attributes('disabled')).toBeDefined()
  })

  it('Enter while a translation streams starts a new one', async () => {
    setup()
    await mountView()
    await box().setValue('hello')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    send({ type: 'chunk', data: { request_id: 'R1', sequence: 1, content: 'x' } })
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(callsOf('cancel_translation').map((c) => c.args)).toEqual([{ requestId: 'R1' }])
    expect(callsOf('start_translation')).toHaveLength(2)
  })

  it.each([
    ['20px', 20],
    ['18.5px', 18],
    ['normal', 18],
    ['', 18],
    ['0px', 18],
    ['-4px', 18],
  ])('a computed line height of %j counts as %i', (value, expected) => {
    expect(lineHeightOf(value)).toBe(expected)
  })

  it('isTranslateKey ignores other keys', () => {
    expect(isTranslateKey({ key: 'a', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false })).toBe(false)
  })

  it('reads the fields of an event that keeps them on its prototype, as a browser\'s KeyboardEvent does', () => {
    const plain = { key: 'Enter', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false }
    for (const repeat of [false, true]) {
      const event = Object.create({ ...plain, repeat }) as KeyLike
      expect([suppressesNewline(event), isTranslateKey(event)]).toEqual([true, !repeat])
    }
  })
})

describe('target select', () => {
  const choose = (code: string) => wrapper!.findComponent(LanguageBar).vm.$emit('choose', code)

  it('before any translation only changes its value', async () => {
    setup()
    await mountView()
    await box().setValue('hello')
    choose('de')
    await flushPromises()
    expect(callsOf('start_translation')).toEqual([])
    expect(wrapper!.findComponent(LanguageBar).props('target')).toBe('de')
  })

  it('follows the backend without starting, and re-sends the current text when the user picks a target', async () => {
    setup()
    await mountView()
    await box().setValue('  hello ')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(wrapper!.findComponent(LanguageBar).props('target')).toBe('ja')
    // A program-made change (the started event's target) never starts a translation.
    send({ type: 'started', data: { request_id: 'R1', sequence: 0, provider: 'openai', model: 'gpt', detected_source_lang: 'en', target_lang: 'ko' } })
    await flushPromises()
    expect(wrapper!.findComponent(LanguageBar).props('target')).toBe('ko')
    expect(callsOf('start_translation')).toHaveLength(1)
    await box().setValue('edited ')
    choose('de')
    await flushPromises()
    expect(callsOf('start_translation')).toHaveLength(2)
    expect(callsOf('start_translation')[1].args.request).toEqual({
      text: 'edited ',
      language: { mode: 'specified', source_lang: 'en', target_lang: 'de' },
    })
    expect(wrapper!.findComponent(LanguageBar).props('target')).toBe('de')
  })

  it('shows the chosen target while its options wait for the first frame, and opens with them before then', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
    const options = [
      { value: 'zh-CN', label: '简体中文' },
      { value: 'ja', label: '日语' },
    ]
    const props = { detectedLabel: '英语', target: 'ja', placeholder: '日语', options }
    const mountBar = () => mount(LanguageBar, { props, global: { plugins: [catalogues()] }, attachTo: document.body })
    const value = (bar: VueWrapper) => bar.find('[data-testid=target-select] > span')

    // Before the first frame the label comes from the placeholder; after it, from the rendered option.
    const later = mountBar()
    await flushPromises()
    expect(value(later).text()).toBe('日语')
    expect(value(later).attributes('data-placeholder')).toBe('日语')
    frames.splice(0).forEach((cb) => cb(0))
    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
    expect(value(later).text()).toBe('日语')
    expect(value(later).attributes('data-placeholder')).toBeUndefined()
    later.unmount()

    // Opened before the first frame, it lists every option and takes a choice.
    const early = mountBar()
    await early.find('[data-testid=target-select]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    const listed = [...document.querySelectorAll<HTMLElement>('[role=option]')]
    expect(listed.map((o) => o.textContent?.trim())).toEqual(['简体中文', '日语'])
    listed[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await flushPromises()
    expect(early.emitted('choose')).toEqual([['zh-CN']])
    early.unmount()
  })

  it('offers no "auto" and shows unknown codes as themselves', async () => {
    setup({
      start_translation: () => ({ request_id: 'R1', detected_source_lang: 'uk', target_lang: 'zh-CN', provider: 'openai', model: 'gpt' }),
    })
    await mountView()
    const bar = wrapper!.findComponent(LanguageBar)
    expect(bar.props('options').some((o: { value: string }) => o.value === 'auto')).toBe(false)
    expect(bar.props('options')).toHaveLength(21)
    expect(wrapper!.find('[data-testid=detected-language]').text()).toBe('...')
    await box().setValue('привіт')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(wrapper!.find('[data-testid=detected-language]').text()).toBe('uk')
  })
})

describe('main-show', () => {
  it('puts the text in the box unchanged and sends it trimmed', async () => {
    setup()
    await mountView()
    shell.emit('main-show', '  Hello, 世界  \n')
    await flushPromises()
    expect(box().element.value).toBe('  Hello, 世界  \n')
    expect(callsOf('start_translation')[0].args.request).toMatchObject({ text: 'Hello, 世界' })
  })

  it('a blank text empties the box and leaves the result as it was', async () => {
    setup()
    await mountView()
    shell.emit('main-show', 'hello')
    await flushPromises()
    send({ type: 'completed', data: { request_id: 'R1', sequence: 1, full_translation: '你好' } })
    shell.emit('main-show', ' \n ')
    shell.emit('main-show', null)
    await flushPromises()
    expect(box().element.value).toBe('')
    expect(callsOf('start_translation')).toHaveLength(1)
    expect(wrapper!.find('[data-testid=result-text]').text()).toBe('你好')
  })

  it.each([
    ['too_long', '输入文本过长，最多 100000 个字符'],
    ['nul', '复制的文本包含空字符 (NUL)，无法翻译'],
  ])('a refused copy (%s) empties the box, says why and starts nothing', async (reason, message) => {
    setup()
    await mountView()
    await box().setValue('earlier')
    shell.emit('main-show', { refused: reason })
    await flushPromises()
    expect(box().element.value).toBe('')
    expect(toasts.map((t) => [t.message, t.type])).toEqual([[message, 'error']])
    expect(callsOf('start_translation')).toEqual([])
  })
})

describe('paste into the source box', () => {
  const paste = (text: string) => {
    const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
    Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } })
    box().element.dispatchEvent(event)
    return event
  }

  it.each([
    ['at the bound', 'a'.repeat(100_000), false],
    ['at the bound in emoji', '😀'.repeat(100_000), false],
    ['at the bound with blanks around', `  ${'a'.repeat(100_000)}\n`, false],
    ['one past the bound', 'a'.repeat(100_001), true],
    ['far past the bound', 'a'.repeat(5_000_000), true],
  ])('%s: refused %s', async (_name, text, refused) => {
    setup()
    await mountView()
    const event = paste(text)
    expect(event.defaultPrevented).toBe(refused)
    expect(toasts.map((t) => t.message)).toEqual(refused ? ['输入文本过长，最多 100000 个字符'] : [])
  })

  it('counts what the box keeps around the selection', async () => {
    setup()
    await mountView()
    await box().setValue('x'.repeat(60_000))
    box().element.setSelectionRange(0, 10_000)
    expect(paste('y'.repeat(50_000)).defaultPrevented).toBe(false)
    box().element.setSelectionRange(0, 0)
    expect(paste('y'.repeat(50_000)).defaultPrevented).toBe(true)
  })
})

describe('result text', () => {
  it('appends chunks, takes the final text whole, and starts over for a new request', async () => {
    setup()
    await mountView()
    const text = () => wrapper!.find('[data-testid=result-text]').text()
    shell.emit('main-show', 'hello')
    await flushPromises()
    expect(wrapper!.find('[data-testid=typing-dots]').exists()).toBe(true)
    send({ type: 'chunk', data: { request_id: 'R1', sequence: 1, content: '```\n你' } })
    send({ type: 'chunk', data: { request_id: 'R1', sequence: 2, content: '好' } })
    await flushPromises()
    expect(text()).toBe('```\n你好')
    expect(wrapper!.find('[data-testid=typing-dots]').exists()).toBe(false)
    // The text is a bare text node of the block, in no element of its own.
    const block = wrapper!.find('[data-testid=result-text]').element
    const texts = () => [...block.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent)
    expect(block.children).toHaveLength(0)
    expect(texts()).toEqual(['```\n你好'])
    send({ type: 'completed', data: { request_id: 'R1', sequence: 3, full_translation: '你好！' } })
    await flushPromises()
    expect(text()).toBe('你好！')
    shell.emit('main-show', 'again')
    await flushPromises()
    expect(text()).toBe('')
    send({ type: 'chunk', data: { request_id: 'R2', sequence: 1, content: '<b>再</b>' } })
    await flushPromises()
    expect(text()).toBe('<b>再</b>')
    expect(wrapper!.find('[data-testid=result-text] b').exists()).toBe(false)
    expect(block.children).toHaveLength(0)
    expect(texts()).toEqual(['<b>再</b>'])
  })
})

describe('start failures', () => {
  it.each([
    ['NO_ACTIVE_PROVIDER', true, ['翻译失败：没有已启用的翻译服务商']],
    ['INVALID_PROVIDER_CONFIG', true, ['翻译失败：没有已启用的翻译服务商']],
    ['TRANSLATION_FAILED', false, ['翻译失败：没有已启用的翻译服务商']],
    ['TRANSLATION_CANCELLED', false, []],
  ])('%s: dialog %s, toasts %j', async (code, dialog, texts) => {
    setup({ start_translation: () => { throw appError(code, '没有已启用的翻译服务商') } })
    await mountView()
    await box().setValue('hello')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(toasts.map((t) => t.message)).toEqual(texts)
    expect(document.querySelector('[data-testid=provider-dialog]') !== null).toBe(dialog)
    // The newest start's failure is stored, so the alert shows whatever the code.
    expect(wrapper!.find('[data-testid=error-alert]').exists()).toBe(true)
  })

  it.each([
    ['zh-CN', '翻译失败：输入文本过长，最多 100000 个字符'],
    ['en', 'Translation failed：The text is too long: at most 100,000 characters'],
  ])('a text beyond the bound is refused in the page language (%s) and stays in the box', async (locale, toast) => {
    setup({ start_translation: () => { throw appError('TEXT_TOO_LONG', '输入文本过长，最多 100000 个字符') } })
    catalogues().global.locale.value = locale as 'zh-CN' | 'en'
    await mountView()
    await box().setValue('a very long text')
    await box().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(toasts.map((t) => t.message)).toEqual([toast])
    expect(box().element.value).toBe('a very long text')
  })

  it('a failed event shows the alert and keeps the partial result, without a toast', async () => {
    setup()
    await mountView()
    shell.emit('main-show', 'hello')
    await flushPromises()
    send({ type: 'chunk', data: { request_id: 'R1', sequence: 1, content: '部分' } })
    send({ type: 'failed', data: { request_id: 'R1', sequence: 2, error: { code: 'TRANSLATION_TIMEOUT', message_key: 'errors.translationFailed', message: '翻译超时', retryable: true } } })
    await flushPromises()
    expect(wrapper!.find('[data-testid=error-alert]').text()).toContain('翻译超时')
    expect(wrapper!.find('[data-testid=result-text]').text()).toBe('部分')
    expect(wrapper!.find('[data-testid=copy-button]').exists()).toBe(true)
    expect(toasts).toEqual([])
  })
})

describe('window controls', () => {
  it('a burst of chunks gives one height report 20 ms after the last', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    setup()
    await mountView()
    shell.emit('main-show', 'hello')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(20)
    const before = callsOf('resize_main_window').length
    for (let i = 1; i <= 50; i += 1) {
      if (i > 1) await vi.advanceTimersByTimeAsync(5)
      send({ type: 'chunk', data: { request_id: 'R1', sequence: i, content: 'word ' } })
    }
    expect(callsOf('resize_main_window').length).toBe(before)
    await vi.advanceTimersByTimeAsync(19)
    expect(callsOf('resize_main_window').length).toBe(before)
    await vi.advanceTimersByTimeAsync(1)
    expect(callsOf('resize_main_window').length).toBe(before + 1)
    expect(callsOf('resize_main_window').at(-1)!.args).toEqual({ height: 2 })
  })

  it('a provider-status refresh that shows or hides the result card reports the new height', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    let status: unknown = { configured: false, profile: null }
    setup({ get_active_provider_status: () => status })
    await mountView()
    await vi.advanceTimersByTimeAsync(20)
    expect(wrapper!.find('[data-testid=result-card]').exists()).toBe(false)
    for (const [next, shown] of [[{ configured: true, profile }, true], [{ configured: false, profile: null }, false]] as const) {
      const before = callsOf('resize_main_window').length
      status = next
      shell.emit('provider-config-changed', null)
      await flushPromises()
      expect(wrapper!.find('[data-testid=result-card]').exists()).toBe(shown)
      await vi.advanceTimersByTimeAsync(20)
      expect(callsOf('resize_main_window').length).toBe(before + 1)
    }
  })

  it('pins only after the reply, with a toast; a failure keeps the flag and shows the bare message', async () => {
    let fail = false
    setup({ set_main_pinned: () => { if (fail) throw new CommandRefusal('主窗口不存在') } })
    await mountView()
    const pin = wrapper!.find('[data-testid=pin-button]')
    await pin.trigger('click')
    await flushPromises()
    expect(callsOf('set_main_pinned').map((c) => c.args)).toEqual([{ pinned: true }])
    expect(pin.attributes('aria-pressed')).toBe('true')
    fail = true
    await pin.trigger('click')
    await flushPromises()
    expect(pin.attributes('aria-pressed')).toBe('true')
    expect(toasts.map((t) => [t.message, t.type])).toEqual([['已固定窗口', 'info'], ['主窗口不存在', 'error']])
  })

  it('the dialog opens for an unusable provider, "later" closes it, and the next focus opens it again', async () => {
    setup({ get_active_provider_status: () => ({ configured: false, profile: null }) })
    await mountView()
    const dialog = () => document.querySelector('[data-testid=provider-dialog]')
    expect(dialog()).not.toBeNull()
    expect(wrapper!.find('[data-testid=result-card]').exists()).toBe(false)
    ;(document.querySelector('[data-testid=dialog-later]') as HTMLButtonElement).click()
    await flushPromises()
    expect(dialog()).toBeNull()
    shell.emit('tervia://focus', null, 'settings')
    await flushPromises()
    expect(dialog()).not.toBeNull()
  })

  it('Escape with the provider dialog open hides the window and closes the dialog', async () => {
    setup({ get_active_provider_status: () => ({ configured: false, profile: null }) })
    await mountView()
    expect(document.querySelector('[data-testid=provider-dialog]')).not.toBeNull()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
    await flushPromises()
    expect(callsOf('hide_window')).toHaveLength(1)
    expect(document.querySelector('[data-testid=provider-dialog]')).toBeNull()
  })

  it('applies only the latest provider refresh when replies come out of order', async () => {
    const replies: ((v: unknown) => void)[] = []
    setup()
    await mountView()
    shell.answers.get_active_provider_status = () => new Promise((resolve) => replies.push(resolve))
    shell.emit('tervia://focus', null)
    shell.emit('provider-config-changed', null)
    await flushPromises()
    replies[1]({ configured: true, profile })
    await flushPromises()
    replies[0]({ configured: false, profile: null })
    await flushPromises()
    expect(document.querySelector('[data-testid=provider-dialog]')).toBeNull()
    expect(wrapper!.find('[data-testid=provider-name]').text()).toBe('OpenAI')
  })

  it('"go to settings" hides main only when the settings window could be shown', async () => {
    let refuse = true
    setup({
      get_active_provider_status: () => ({ configured: false, profile: null }),
      show_settings_window: () => { if (refuse) throw new CommandRefusal('设置窗口未创建') },
    })
    await mountView()
    ;(document.querySelector('[data-testid=dialog-settings]') as HTMLButtonElement).click()
    await flushPromises()
    expect(callsOf('hide_window')).toEqual([])
    expect(toasts.map((t) => t.message)).toEqual(['设置窗口未创建'])
    refuse = false
    shell.emit('tervia://focus', null)
    await flushPromises()
    ;(document.querySelector('[data-testid=dialog-settings]') as HTMLButtonElement).click()
    await flushPromises()
    expect(callsOf('hide_window')).toHaveLength(1)
  })

  it('Escape anywhere hides the window as a handled key; a composing Escape does not', async () => {
    setup()
    await mountView()
    const composing = new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, cancelable: true })
    window.dispatchEvent(composing)
    // Left unhandled, the key would go back to the toolkit after the window is gone and cost the next
    // key press after showing it again.
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(escape)
    await flushPromises()
    expect(callsOf('hide_window')).toHaveLength(1)
    expect(escape.defaultPrevented).toBe(true)
    expect(composing.defaultPrevented).toBe(false)
  })

  it('copies the shown content and reports it', async () => {
    setup()
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await mountView()
    shell.emit('main-show', 'hello')
    await flushPromises()
    send({ type: 'completed', data: { request_id: 'R1', sequence: 1, full_translation: ' 你好\n' } })
    await flushPromises()
    await wrapper!.find('[data-testid=copy-button]').trigger('click')
    await flushPromises()
    await wrapper!.find('[data-testid=copy-button]').trigger('click')
    await flushPromises()
    expect(writeText.mock.calls).toEqual([[' 你好\n'], [' 你好\n']])
    expect(toasts.map((t) => [t.message, t.type])).toEqual([['已复制翻译内容', 'info'], ['复制失败：Error: denied', 'error']])
  })

  it('unmounting stops speech, drops the listeners and the Escape handler, and cancels a running translation', async () => {
    setup()
    await mountView()
    shell.emit('main-show', 'hello')
    await flushPromises()
    wrapper!.unmount()
    wrapper = null
    await flushPromises()
    expect(shell.listenerCount()).toBe(0)
    expect(callsOf('cancel_translation').map((c) => c.args)).toEqual([{ requestId: 'R1' }])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(callsOf('hide_window')).toEqual([])
  })
})

describe('drag region', () => {
  it.each([
    ['a primary press on the title', 0, '[data-drag-region] span', true],
    ['a secondary press', 2, '[data-drag-region] span', false],
    ['a press on a header button', 0, '[data-drag-region] button svg', false],
    ['a press outside the marker', 0, 'p', false],
  ])('%s drags: %s', (_name, button, selector, expected) => {
    document.body.innerHTML = '<header data-drag-region><span>t</span><button><svg></svg></button></header><p>x</p>'
    const target = document.querySelector(selector.replace('[data-drag-region] ', 'header '))!
    expect(isDragPress({ button, target })).toBe(expected)
  })
})

describe('drag tracker', () => {
  it('starts a drag once, on the first movement of 3 px with the primary button held; a click never does', () => {
    document.body.innerHTML = '<header data-drag-region><span>t</span></header>'
    const target = document.querySelector('span')!
    const tracker = createDragTracker()
    const at = (x: number, y: number, buttons = 1) => ({ buttons, screenX: x, screenY: y })
    expect(tracker.press({ button: 0, target, screenX: 10, screenY: 10 })).toBe(true)
    expect(tracker.move(at(11, 11))).toBe(false)
    expect(tracker.move(at(13, 10))).toBe(true)
    expect(tracker.move(at(30, 30))).toBe(false)
    tracker.press({ button: 0, target, screenX: 10, screenY: 10 })
    tracker.release()
    expect(tracker.move(at(40, 40))).toBe(false)
    tracker.press({ button: 0, target, screenX: 10, screenY: 10 })
    expect(tracker.move(at(40, 40, 0))).toBe(false)
    expect(tracker.move(at(50, 50))).toBe(false)
  })
})
