import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { createResizeScheduler, measureAdaptiveHeight, useAdaptiveWindow } from '@/lib/adaptiveWindow'
import { installFakeShell, removeFakeShell } from './fakeShell'
import { deferred } from './deferred'

afterEach(() => {
  removeFakeShell()
  vi.unstubAllGlobals()
  document.documentElement.removeAttribute('data-adaptive-window')
  document.body.innerHTML = ''
})

function box(scrollHeight: number, boxHeight: number): Element {
  const el = document.createElement('div')
  Object.defineProperty(el, 'scrollHeight', { value: scrollHeight })
  el.getBoundingClientRect = () => ({ height: boxHeight }) as DOMRect
  return el
}

// Frames run when the test says so.
function manualFrames() {
  const queue = new Map<number, () => void>()
  let next = 1
  return {
    requestFrame: (cb: () => void) => {
      queue.set(next, cb)
      return next++
    },
    cancelFrame: (handle: number) => void queue.delete(handle),
    async flush() {
      const callbacks = [...queue.values()]
      queue.clear()
      callbacks.forEach((cb) => cb())
      await flushPromises()
    },
  }
}

describe('measureAdaptiveHeight', () => {
  it('adds the content and overlay allowances', () => {
    expect(measureAdaptiveHeight(box(300, 300.2), [])).toBeCloseTo(324.2)
    expect(measureAdaptiveHeight(box(400, 400), [box(600, 10)])).toBe(632)
    expect(measureAdaptiveHeight(box(400, 400), [box(100, 100)])).toBe(424)
  })
})

describe('createResizeScheduler', () => {
  it('rounds up, sends once per frame and skips an unchanged height unless forced', async () => {
    const frames = manualFrames()
    let height = 324.2
    const resize = vi.fn(async (h: number) => ({ height: h, max_height: 900, capped: false }))
    const s = createResizeScheduler({ measure: () => height, resize, onResult: () => {}, ...frames })
    s.request()
    s.request()
    await frames.flush()
    expect(resize.mock.calls).toEqual([[325]])
    s.request()
    s.request()
    await frames.flush()
    expect(resize).toHaveBeenCalledTimes(1)
    s.request(false)
    s.request(true)
    await frames.flush()
    expect(resize.mock.calls).toEqual([[325], [325]])
    height = 300
    await s.resizeNow()
    expect(resize.mock.calls.at(-1)).toEqual([300])
  })

  it('keeps only the latest height while a request is under way', async () => {
    const calls: Array<{ h: number; d: ReturnType<typeof deferred<{ height: number; max_height: number; capped: boolean }>> }> = []
    let height = 500
    const s = createResizeScheduler({
      measure: () => height,
      resize: (h) => {
        const d = deferred<{ height: number; max_height: number; capped: boolean }>()
        calls.push({ h, d })
        return d.promise
      },
      onResult: () => {},
      requestFrame: () => 0,
      cancelFrame: () => {},
    })
    void s.resizeNow()
    height = 520
    void s.resizeNow()
    height = 540
    void s.resizeNow()
    expect(calls.map((c) => c.h)).toEqual([500])
    calls[0].d.resolve({ height: 500, max_height: 900, capped: false })
    await flushPromises()
    expect(calls.map((c) => c.h)).toEqual([500, 540])
  })

  it('sends a height again after its request failed', async () => {
    const onError = vi.fn()
    let fail = true
    const resize = vi.fn(async (h: number) => {
      if (fail) throw new Error('refused')
      return { height: h, max_height: 900, capped: false }
    })
    const s = createResizeScheduler({ measure: () => 480, resize, onResult: () => {}, onError, requestFrame: () => 0, cancelFrame: () => {} })
    await s.resizeNow()
    expect(onError).toHaveBeenCalledTimes(1)
    fail = false
    await s.resizeNow()
    expect(resize).toHaveBeenCalledTimes(2)
  })

  it('sends nothing for a missing or unusable measurement, nor after dispose', async () => {
    const resize = vi.fn(async () => ({ height: 1, max_height: 1, capped: false }))
    for (const value of [null, undefined, Number.NaN, Infinity, 0, -5]) {
      const s = createResizeScheduler({ measure: () => value, resize, onResult: () => {}, requestFrame: () => 0, cancelFrame: () => {} })
      await s.resizeNow(true)
    }
    const onResult = vi.fn()
    const d = deferred<{ height: number; max_height: number; capped: boolean }>()
    const s = createResizeScheduler({ measure: () => 10, resize: () => d.promise, onResult, requestFrame: () => 0, cancelFrame: () => {} })
    void s.resizeNow()
    s.dispose()
    d.resolve({ height: 10, max_height: 10, capped: true })
    await flushPromises()
    await s.resizeNow(true)
    expect(resize).not.toHaveBeenCalled()
    expect(onResult).not.toHaveBeenCalled()
  })
})

describe('useAdaptiveWindow', () => {
  function host(routeName: string, capped: boolean) {
    const Host = defineComponent({
      setup() {
        const el = ref<HTMLElement | null>(null)
        const state = useAdaptiveWindow({ routeName: ref(routeName), contentElement: el })
        return () => h('div', { 'data-state-capped': String(state.capped.value), 'data-enabled': String(state.enabled.value) }, [h('div', { ref: el }, 'content')])
      },
    })
    const shell = installFakeShell({ resize_adaptive_window: (a) => ({ height: a.contentHeight, max_height: 700, capped }) })
    return { Host, shell }
  }

  it('reports the height of an adaptive route and marks the page capped', async () => {
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => (setTimeout(() => cb(0), 0) as unknown as number))
    const { Host, shell } = host('Logs', true)
    const wrapper = mount(Host, { attachTo: document.body })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 5))
    await flushPromises()
    const resizes = shell.calls.filter((c) => c.cmd === 'resize_adaptive_window')
    expect(resizes).toHaveLength(1)
    expect(resizes[0].args).toEqual({ contentHeight: 24 })
    expect(document.documentElement.getAttribute('data-adaptive-window')).toBe('capped')
    expect(wrapper.attributes('data-state-capped')).toBe('true')
    wrapper.unmount()
    expect(document.documentElement.hasAttribute('data-adaptive-window')).toBe(false)
  })

  it('never sizes the settings page', async () => {
    const { Host, shell } = host('Settings', false)
    const wrapper = mount(Host, { attachTo: document.body })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
    expect(shell.calls.filter((c) => c.cmd === 'resize_adaptive_window')).toEqual([])
    expect(wrapper.attributes('data-enabled')).toBe('false')
    wrapper.unmount()
  })

  // Stands in for the browser's observer: the test sees what is watched and says when sizes change.
  class FakeResizeObserver {
    static live = new Set<FakeResizeObserver>()
    readonly observed = new Set<Element>()
    constructor(private readonly callback: ResizeObserverCallback) {
      FakeResizeObserver.live.add(this)
    }
    observe(el: Element) {
      this.observed.add(el)
    }
    unobserve(el: Element) {
      this.observed.delete(el)
    }
    disconnect() {
      this.observed.clear()
      FakeResizeObserver.live.delete(this)
    }
    static watched() {
      return new Set([...FakeResizeObserver.live].flatMap((o) => [...o.observed]))
    }
    static fire() {
      for (const o of [...FakeResizeObserver.live]) if (o.observed.size) o.callback([], o as unknown as ResizeObserver)
    }
  }

  // A page whose content and overlays report the heights the test sets.
  async function sizedPage() {
    FakeResizeObserver.live.clear()
    vi.stubGlobal('ResizeObserver', FakeResizeObserver)
    // Frames run when the test settles the page.
    const frames = new Map<number, FrameRequestCallback>()
    let nextFrame = 1
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      frames.set(nextFrame, cb)
      return nextFrame++
    })
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((handle) => void frames.delete(handle))
    // Listeners on the window and the document that are still in place: added and not removed since.
    const held: Array<[EventTarget, string, unknown, boolean]> = []
    const capture = (o?: boolean | AddEventListenerOptions) => (typeof o === 'boolean' ? o : Boolean(o?.capture))
    for (const target of [window, document] as EventTarget[]) {
      const add = target.addEventListener.bind(target)
      const remove = target.removeEventListener.bind(target)
      vi.spyOn(target, 'addEventListener').mockImplementation((type, listener, o) => {
        held.push([target, type, listener, capture(o)])
        add(type, listener, o)
      })
      vi.spyOn(target, 'removeEventListener').mockImplementation((type, listener, o) => {
        const i = held.findIndex(([t, ty, l, c]) => t === target && ty === type && l === listener && c === capture(o))
        if (i >= 0) held.splice(i, 1)
        remove(type, listener, o)
      })
    }
    const { Host, shell } = host('History', false)
    const wrapper = mount(Host, { attachTo: document.body })
    const content = wrapper.element.firstElementChild as HTMLElement
    let height = 300
    Object.defineProperty(content, 'scrollHeight', { configurable: true, get: () => height })
    const settle = async () => {
      await flushPromises()
      while (frames.size) {
        const due = [...frames.values()]
        frames.clear()
        due.forEach((cb) => cb(0))
        await flushPromises()
      }
    }
    const overlay = (overlayHeight: number) => {
      const el = document.createElement('div')
      el.setAttribute('data-adaptive-window-overlay', '')
      el.setAttribute('data-state', 'open')
      Object.defineProperty(el, 'scrollHeight', { value: overlayHeight })
      document.body.appendChild(el)
      return el
    }
    await settle()
    const sent = () => shell.calls.filter((c) => c.cmd === 'resize_adaptive_window').map((c) => c.args.contentHeight)
    return { wrapper, shell, content, settle, overlay, sent, held, setHeight: (h: number) => (height = h) }
  }

  it('watches the content and the open overlays, and reports on every signal of a new size or place', async () => {
    const page = await sizedPage()
    expect(page.sent()).toEqual([324])
    expect(FakeResizeObserver.watched()).toEqual(new Set([page.content]))

    // A size change seen by the observer is sent; a notification without one is not.
    page.setHeight(400)
    FakeResizeObserver.fire()
    await page.settle()
    FakeResizeObserver.fire()
    await page.settle()
    expect(page.sent()).toEqual([324, 424])

    // The window's resize and a loaded image measure again; focus, visibility, a move and a new scale resend.
    page.setHeight(410)
    window.dispatchEvent(new Event('resize'))
    await page.settle()
    const img = document.createElement('img')
    page.content.appendChild(img)
    await page.settle()
    page.setHeight(420)
    img.dispatchEvent(new Event('load'))
    await page.settle()
    expect(page.sent()).toEqual([324, 424, 434, 444])
    window.dispatchEvent(new Event('focus'))
    await page.settle()
    document.dispatchEvent(new Event('visibilitychange'))
    await page.settle()
    page.shell.emit('tervia://moved', null)
    await page.settle()
    page.shell.emit('tervia://scale-changed', null)
    await page.settle()
    expect(page.sent()).toEqual([324, 424, 434, 444, 444, 444, 444, 444])

    // An open overlay taller than the content sizes the window and is watched until it closes.
    const dialog = page.overlay(600)
    await page.settle()
    expect(page.sent().at(-1)).toBe(632)
    expect(FakeResizeObserver.watched()).toEqual(new Set([page.content, dialog]))
    dialog.setAttribute('data-state', 'closed')
    await page.settle()
    expect(page.sent().at(-1)).toBe(444)
    expect(FakeResizeObserver.watched()).toEqual(new Set([page.content]))
    page.wrapper.unmount()
  })

  it('after unmount watches nothing, listens to nothing and sends nothing', async () => {
    const page = await sizedPage()
    const before = page.sent().length
    page.wrapper.unmount()
    await page.settle()
    expect(FakeResizeObserver.watched()).toEqual(new Set())
    expect(page.held.map(([, type]) => type)).toEqual([])
    expect(page.shell.listenerCount()).toBe(0)
    expect(document.documentElement.hasAttribute('data-adaptive-window')).toBe(false)
    page.setHeight(500)
    FakeResizeObserver.fire()
    window.dispatchEvent(new Event('focus'))
    window.dispatchEvent(new Event('resize'))
    document.dispatchEvent(new Event('visibilitychange'))
    page.overlay(700)
    await page.settle()
    expect(page.sent()).toHaveLength(before)
  })
})
