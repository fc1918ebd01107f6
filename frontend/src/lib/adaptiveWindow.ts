// The auxiliary windows take the height of their content: the page measures it and asks the backend to
// size the window, at most once per animation frame and with at most one request under way.
import { nextTick, onBeforeUnmount, onMounted, onUpdated, ref, shallowRef, watch, type Ref } from 'vue'
import { useEventListener, useMutationObserver, useResizeObserver } from '@vueuse/core'
import { commandClient } from '@/api/commandClient'
import { onWindowMoved, onWindowScaleChanged, type Unlisten } from '@/api/bridge'
import type { AdaptiveWindowResizeResult } from '@/api/types'
import { isInsideShell } from '@/api/shell'

export const ADAPTIVE_ROUTES = ['History', 'Logs', 'About', 'Permissions'] as const
const CONTENT_ALLOWANCE = 24
const OVERLAY_ALLOWANCE = 32
const ATTRIBUTE = 'data-adaptive-window'
const OVERLAY_SELECTOR = '[data-adaptive-window-overlay][data-state="open"]'

export function measureAdaptiveHeight(content: Element, overlays: Iterable<Element>): number {
  const heightOf = (el: Element) => Math.max(el.scrollHeight, el.getBoundingClientRect().height)
  let height = heightOf(content) + CONTENT_ALLOWANCE
  for (const overlay of overlays) height = Math.max(height, heightOf(overlay) + OVERLAY_ALLOWANCE)
  return height
}

export interface ResizeSchedulerOptions<R> {
  measure: () => number | null | undefined
  resize: (height: number) => Promise<R>
  onResult: (result: R) => void
  onError?: (error: unknown) => void
  requestFrame?: (callback: () => void) => number
  cancelFrame?: (handle: number) => void
}

export interface ResizeScheduler {
  request(force?: boolean): void
  resizeNow(force?: boolean): Promise<void>
  dispose(): void
}

export function createResizeScheduler<R>(options: ResizeSchedulerOptions<R>): ResizeScheduler {
  const requestFrame = options.requestFrame ?? ((cb: () => void) => window.requestAnimationFrame(() => cb()))
  const cancelFrame = options.cancelFrame ?? ((handle: number) => window.cancelAnimationFrame(handle))
  let frame: number | null = null
  let pendingForce = false
  let disposed = false
  let lastSent: number | null = null
  let inFlight: Promise<void> | null = null
  let queued: { height: number; force: boolean } | null = null

  const send = async (height: number, force: boolean): Promise<void> => {
    if (disposed) return
    if (!force && height === lastSent) return
    if (inFlight) {
      queued = { height, force: force || (queued?.force ?? false) }
      await inFlight
      return
    }
    lastSent = height
    const call = (async () => {
      try {
        const result = await options.resize(height)
        if (!disposed) options.onResult(result)
      } catch (error) {
        if (lastSent === height) lastSent = null
        if (!disposed) options.onError?.(error)
      }
    })()
    inFlight = call
    await call
    inFlight = null
    if (queued && !disposed) {
      const next = queued
      queued = null
      await send(next.height, next.force)
    }
  }

  const resizeNow = async (force = false): Promise<void> => {
    if (disposed) return
    const height = options.measure()
    if (height === null || height === undefined || !Number.isFinite(height) || height <= 0) return
    await send(Math.ceil(height), force)
  }

  const request = (force = false): void => {
    if (disposed) return
    if (force) pendingForce = true
    if (frame !== null) return
    frame = requestFrame(() => {
      frame = null
      const f = pendingForce
      pendingForce = false
      void resizeNow(f)
    })
  }

  const dispose = (): void => {
    disposed = true
    queued = null
    if (frame !== null) {
      cancelFrame(frame)
      frame = null
    }
  }

  return { request, resizeNow, dispose }
}

export interface AdaptiveWindowOptions {
  routeName: Ref<string | null | undefined>
  contentElement: Ref<HTMLElement | null | undefined>
  client?: { resizeAdaptiveWindow: (height: number) => Promise<AdaptiveWindowResizeResult> }
}

export function useAdaptiveWindow(options: AdaptiveWindowOptions) {
  const client = options.client ?? commandClient
  const insideShell = isInsideShell()
  const enabled = ref(false)
  const capped = ref(false)
  const isEnabled = () =>
    insideShell && (ADAPTIVE_ROUTES as readonly string[]).includes(String(options.routeName.value ?? ''))
  enabled.value = isEnabled()
  watch(options.routeName, () => {
    enabled.value = isEnabled()
  })

  const html = () => document.documentElement
  const openOverlays = () => Array.from(document.querySelectorAll<HTMLElement>(OVERLAY_SELECTOR))

  const scheduler = createResizeScheduler<AdaptiveWindowResizeResult>({
    measure: () => {
      const content = options.contentElement.value
      if (!enabled.value || !content) return null
      return measureAdaptiveHeight(content, openOverlays())
    },
    resize: (height) => client.resizeAdaptiveWindow(height),
    onResult: (result) => {
      capped.value = Boolean(result?.capped)
      html().setAttribute(ATTRIBUTE, capped.value ? 'capped' : 'fit')
    },
    onError: (error) => console.error('Failed to adapt window height:', error),
  })

  let unmounted = false
  const shellUnlisteners: Unlisten[] = []

  // What the size observer watches: the content of an adaptive route and every open overlay.
  const observedContent = shallowRef<HTMLElement | null>(null)
  const observedOverlays = shallowRef<HTMLElement[]>([])
  useResizeObserver(() => [observedContent.value, ...observedOverlays.value], () => scheduler.request(false))

  const syncOverlays = () => {
    const open = openOverlays()
    const watched = observedOverlays.value
    if (open.length !== watched.length || open.some((overlay) => !watched.includes(overlay))) {
      observedOverlays.value = open
    }
  }

  const stopObserving = () => {
    observedContent.value = null
    observedOverlays.value = []
  }

  const attach = async () => {
    stopObserving()
    if (!enabled.value) {
      capped.value = false
      html().removeAttribute(ATTRIBUTE)
      return
    }
    await nextTick()
    if (unmounted || !enabled.value) return
    const content = options.contentElement.value
    if (content) {
      observedContent.value = content
      syncOverlays()
      scheduler.request(true)
    }
  }

  useEventListener(window, 'focus', () => {
    if (enabled.value) scheduler.request(true)
  })
  useEventListener(window, 'resize', () => scheduler.request(false))
  useEventListener(document, 'visibilitychange', () => {
    if (document.visibilityState === 'visible' && enabled.value) scheduler.request(true)
  })
  // Loads of images and the like do not bubble; the capture phase sees every one.
  useEventListener(document, 'load', () => scheduler.request(false), true)
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts
  useEventListener(fonts, 'loadingdone', () => scheduler.request(false))
  // Overlays open and close by their data-state; new nodes may change the height.
  useMutationObserver(
    () => document.body,
    () => {
      if (enabled.value) syncOverlays()
      scheduler.request(false)
    },
    { childList: true, subtree: true, attributes: true, attributeFilter: ['data-state'] },
  )

  let lastRoute: unknown
  let lastContent: unknown

  onMounted(() => {
    fonts?.ready.then(() => scheduler.request(false)).catch(() => {})
    if (insideShell) {
      void Promise.allSettled([
        onWindowMoved(() => scheduler.request(true)),
        onWindowScaleChanged(() => scheduler.request(true)),
      ]).then((results) => {
        const unlisteners: Unlisten[] = []
        for (const r of results) {
          if (r.status === 'fulfilled') unlisteners.push(r.value)
        }
        const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected')
        if (failed) console.error('Failed to observe window monitor changes:', failed.reason)
        if (unmounted) unlisteners.forEach((u) => u())
        else shellUnlisteners.push(...unlisteners)
      })
    }
    lastRoute = options.routeName.value
    lastContent = options.contentElement.value
    void attach()
  })

  onUpdated(() => {
    if (options.routeName.value !== lastRoute || options.contentElement.value !== lastContent) {
      lastRoute = options.routeName.value
      lastContent = options.contentElement.value
      void attach()
    }
  })

  onBeforeUnmount(() => {
    unmounted = true
    scheduler.dispose()
    shellUnlisteners.splice(0).forEach((u) => u())
    html().removeAttribute(ATTRIBUTE)
  })

  return { enabled, capped }
}
