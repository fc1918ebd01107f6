// The page's side of the shell's page bridge: a thin adapter over `window.__TERVIA__`, the object that the
// shell's user script installs at document start in every window. Everything that knows how the shell
// carries a call or an event lives here, so the rest of the page speaks only in names and records.
//
// The shell's object: invoke(cmd, args?, onMessage?) → Promise of the value (rejects with the failure
// value as the command failed: a text or an AppError object); listen(event, handler) → Promise of an async
// unlisten, handler receiving the record {event, id, windowLabel, payload}; events {FOCUS, BLUR, MOVED,
// RESIZED, SCALE_CHANGED}; startDragging(); openUrl(url); restart(); checkUpdate();
// downloadAndInstall(id, onEvent).

export interface BridgeEvent<T = unknown> {
  event: string
  id: number
  payload: T
  windowLabel?: string
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void
export type Unlisten = () => void

export interface UpdateInfo {
  id: number | string
  version: string
  body?: string | null
  date?: string | null
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

export interface ShellBridge {
  windowLabel?: string
  invoke(cmd: string, args?: Record<string, unknown>, onMessage?: (message: unknown) => void): Promise<unknown>
  listen(event: string, handler: (record: BridgeEvent) => void): Promise<() => Promise<void> | void>
  events?: { FOCUS?: string; BLUR?: string; MOVED?: string; RESIZED?: string; SCALE_CHANGED?: string }
  startDragging?(): Promise<unknown>
  openUrl?(url: string): Promise<unknown>
  restart?(): Promise<unknown>
  checkUpdate?(): Promise<unknown>
  downloadAndInstall?(id: unknown, onEvent: (message: unknown) => void): Promise<unknown>
}

interface ShellWindow {
  __TERVIA__?: Partial<ShellBridge>
}

export const SHELL_EVENTS = {
  focus: 'tervia://focus',
  blur: 'tervia://blur',
  moved: 'tervia://moved',
  scaleChanged: 'tervia://scale-changed',
} as const

function shellWindow(): ShellWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as ShellWindow)
}

// The one sign of the shell: its bridge object able to carry calls and events. The shell's message handler
// lives in a script world of its own, out of the page's reach, so it proves nothing here; a page counts as
// inside the shell exactly when its calls can go out.
function shellBridge(): ShellBridge | undefined {
  const b = shellWindow()?.__TERVIA__
  if (!b || typeof b.invoke !== 'function' || typeof b.listen !== 'function') return undefined
  return b as ShellBridge
}

export function bridgePresent(): boolean {
  return shellBridge() !== undefined
}

// The label the shell gave this page's window; null outside the shell.
export function bridgeWindowLabel(): string | null {
  const label: unknown = shellBridge()?.windowLabel
  return typeof label === 'string' ? label : null
}

export class BridgeUnavailableError extends Error {
  constructor(what: string) {
    super(`The desktop shell is not available (${what})`)
    this.name = 'BridgeUnavailableError'
  }
}

function bridge(what: string): ShellBridge {
  const b = shellBridge()
  if (!b) throw new BridgeUnavailableError(what)
  return b
}

// Calls a program or shell command; resolves with its value, rejects with the failure value unchanged.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const value = await bridge(cmd).invoke(cmd, args)
  return (value === undefined ? null : value) as T
}

function eventName(key: keyof NonNullable<ShellBridge['events']>, fallback: string): string {
  return shellBridge()?.events?.[key] ?? fallback
}

// Registers a handler for an event from any source to any target; resolves with the removal operation.
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let removed = false
  // Events already on their way when the handler is removed are dropped here.
  const guarded = (record: BridgeEvent) => {
    if (!removed) (handler as EventHandler)(record)
  }
  const remove = await bridge(`listen ${event}`).listen(event, guarded)
  return () => {
    if (removed) return
    removed = true
    try {
      Promise.resolve(remove()).catch((error) => console.error(`Failed to stop listening for ${event}:`, error))
    } catch (error) {
      console.error(`Failed to stop listening for ${event}:`, error)
    }
  }
}

export const shellEvents = {
  focus: () => eventName('FOCUS', SHELL_EVENTS.focus),
  moved: () => eventName('MOVED', SHELL_EVENTS.moved),
  scaleChanged: () => eventName('SCALE_CHANGED', SHELL_EVENTS.scaleChanged),
}

export function onWindowFocus(handler: EventHandler): Promise<Unlisten> {
  return listen(shellEvents.focus(), handler)
}

export function onWindowMoved(handler: EventHandler): Promise<Unlisten> {
  return listen(shellEvents.moved(), handler)
}

export function onWindowScaleChanged(handler: EventHandler): Promise<Unlisten> {
  return listen(shellEvents.scaleChanged(), handler)
}

// --- the shell's own services --------------------------------------------------------------------------

export async function startDragging(): Promise<void> {
  await bridge('startDragging').invoke('plugin:window|start_dragging', {})
}

export async function restartApp(): Promise<void> {
  await bridge('restart').invoke('plugin:process|restart', {})
}

export async function openUrl(url: string): Promise<void> {
  await bridge('openUrl').invoke('plugin:opener|open_url', { url })
}

// Asks the updater for a newer release; null when there is none.
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const value = await bridge('checkUpdate').invoke('plugin:updater|check', {})
  return (value ?? null) as UpdateInfo | null
}

// Downloads and installs the offered release; each progress report is handed to onProgress.
export async function downloadAndInstallUpdate(
  update: UpdateInfo,
  onProgress: (progress: UpdateProgress) => void,
): Promise<void> {
  await bridge('downloadAndInstall').invoke('plugin:updater|download_and_install', { id: update.id }, (message) =>
    onProgress(message as UpdateProgress),
  )
}
