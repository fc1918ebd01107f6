// Window-level behaviour of the main translator: the pin flag, hiding, opening the settings window, the
// listeners for provider changes, window focus and "main-show", and the debounced height report.
import { getCurrentScope, onScopeDispose, ref } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { createLazyListener, type LazyListener } from '@/api/lazyListener'
import type { ToastType } from '@/lib/toast'

type ControllerClient = Pick<
  CommandClient,
  | 'getMainPinned'
  | 'setMainPinned'
  | 'showSettingsWindow'
  | 'hideWindow'
  | 'resizeMainWindow'
  | 'listenMainShow'
  | 'listenProviderConfigChanged'
  | 'listenWindowFocus'
>

export interface MainWindowControllerOptions {
  client?: ControllerClient
  notify?: (message: string, type?: ToastType) => void
  describeError?: (error: unknown) => string
  resizeDelayMs?: number
  messages?: {
    operationFailed?: (text: string) => string
    pinned?: () => string
    unpinned?: () => string
  }
  onProviderRefresh?: () => unknown
  onShow?: (text: string, refused: string | null) => unknown
  getContentHeight?: () => number | null | undefined
  setTimer?: (callback: () => void, ms: number) => ReturnType<typeof setTimeout>
  clearTimer?: (handle: ReturnType<typeof setTimeout>) => void
  now?: () => number
}

export function useMainWindowController(options: MainWindowControllerOptions = {}) {
  const client = options.client ?? commandClient
  const notify = options.notify ?? (() => {})
  const describeError = options.describeError ?? ((error: unknown) => String(error))
  const resizeDelayMs = options.resizeDelayMs ?? 20
  const operationFailed = options.messages?.operationFailed ?? ((text: string) => text)
  const pinnedText = options.messages?.pinned ?? (() => '')
  const unpinnedText = options.messages?.unpinned ?? (() => '')
  const setTimer = options.setTimer ?? ((cb: () => void, ms: number) => setTimeout(cb, ms))
  const clearTimer = options.clearTimer ?? ((handle: ReturnType<typeof setTimeout>) => clearTimeout(handle))
  const now = options.now ?? (() => Date.now())

  const pinned = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  let lastChange = 0
  let disposed = false

  const fail = (error: unknown) => {
    if (!disposed) notify(operationFailed(describeError(error)), 'error')
  }

  // Runs a callback so that a failure, thrown at once or as a rejection, becomes an error toast.
  const guarded = (callback: (() => unknown) | undefined) => {
    if (!callback) return
    try {
      const result = callback()
      if (result && typeof (result as Promise<unknown>).then === 'function') (result as Promise<unknown>).catch(fail)
    } catch (error) {
      fail(error)
    }
  }

  const listeners: LazyListener[] = [
    createLazyListener(client.listenProviderConfigChanged, () => guarded(options.onProviderRefresh)),
    createLazyListener(client.listenWindowFocus, () => guarded(options.onProviderRefresh)),
    createLazyListener(client.listenMainShow, (text: string, refused: string | null) =>
      guarded(() => options.onShow?.(text ?? '', refused ?? null)),
    ),
  ]

  const install = async (): Promise<void> => {
    try {
      await Promise.all(listeners.map((l) => l.install()))
      if (disposed) return
      const value = await client.getMainPinned()
      if (!disposed) pinned.value = Boolean(value)
    } catch (error) {
      dispose()
      throw error
    }
  }

  const togglePin = async (): Promise<void> => {
    const wanted = !pinned.value
    try {
      await client.setMainPinned(wanted)
      if (disposed) return
      pinned.value = wanted
      notify(wanted ? pinnedText() : unpinnedText(), 'info')
    } catch (error) {
      if (!disposed) notify(describeError(error), 'error')
    }
  }

  const openSettings = async (): Promise<boolean> => {
    try {
      await client.showSettingsWindow()
      return true
    } catch (error) {
      if (!disposed) notify(describeError(error), 'error')
      return false
    }
  }

  const hide = async (): Promise<void> => {
    try {
      await client.hideWindow()
    } catch {
      // Hiding is best effort; the window stays as it is.
    }
  }

  const resizeNow = async (): Promise<void> => {
    if (disposed) return
    const height = options.getContentHeight?.()
    if (typeof height !== 'number' || !Number.isFinite(height)) return
    try {
      await client.resizeMainWindow(height + 2)
    } catch {
      // The window keeps its height until the next report.
    }
  }

  // One report, resizeDelayMs after the last change. A stream changes the page many times a frame, so the
  // pending timer is not restarted for each change: when it fires early it waits out the remainder.
  const fire = () => {
    const remaining = lastChange + resizeDelayMs - now()
    if (remaining > 0) {
      timer = setTimer(fire, remaining)
      return
    }
    timer = null
    void resizeNow()
  }
  const scheduleResize = (): void => {
    if (disposed) return
    lastChange = now()
    if (timer === null) timer = setTimer(fire, resizeDelayMs)
  }

  function dispose(): void {
    disposed = true
    if (timer !== null) clearTimer(timer)
    timer = null
    for (const l of listeners) l.dispose()
  }

  if (getCurrentScope()) onScopeDispose(dispose)

  return { pinned, install, togglePin, openSettings, hide, resizeNow, scheduleResize, dispose }
}
