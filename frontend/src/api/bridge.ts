// The page's side of the shell's page bridge. Everything that knows how the shell carries a call or an
// event lives in this file, so the rest of the page speaks only in command names and event records.
//
// Wire protocol (WebKitGTK):
//  - a call is `window.webkit.messageHandlers.tervia.postMessage({ cmd, args })`; the reply (a promise)
//    is the envelope `{ ok: true, value }` or `{ ok: false, error }`;
//  - the shell delivers an event by calling `window.__TERVIA_BRIDGE__.dispatch(record)` where record is
//    `{ event, payload, windowLabel? }`; the shell's user script creates that object before the page runs,
//    and this module creates it when it is missing so events can never be lost to a load-order race.

export const HANDLER_NAME = 'tervia'

// The shell's own commands: the window permissions of the configuration govern these by name.
export const SHELL_COMMANDS = {
  listen: 'plugin:event|listen',
  unlisten: 'plugin:event|unlisten',
  startDragging: 'plugin:window|start_dragging',
  toggleMaximize: 'plugin:window|internal_toggle_maximize',
  restart: 'plugin:process|restart',
  updaterCheck: 'plugin:updater|check',
  updaterDownloadAndInstall: 'plugin:updater|download_and_install',
  openUrl: 'plugin:opener|open_url',
} as const

// Events that the shell itself raises for the page's window.
export const SHELL_EVENTS = {
  focus: 'window://focus',
  blur: 'window://blur',
  moved: 'window://moved',
  scaleChanged: 'window://scale-change',
} as const

export interface BridgeEvent<T = unknown> {
  event: string
  id: number
  payload: T
  windowLabel?: string
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void
export type Unlisten = () => void

type Envelope = { ok: true; value?: unknown } | { ok: false; error?: unknown }

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown
}

interface BridgeGlobal {
  dispatch?: (record: { event: string; payload?: unknown; windowLabel?: string }) => void
  [key: string]: unknown
}

interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
  __TERVIA_BRIDGE__?: BridgeGlobal
  __TERVIA_INTERNALS__?: unknown
  __TERVIA_IPC__?: unknown
}

function shellWindow(): ShellWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as ShellWindow)
}

function messageHandler(): MessageHandler | undefined {
  return shellWindow()?.webkit?.messageHandlers?.[HANDLER_NAME]
}

// True when any of the three objects through which the shell announces itself is present. The event
// entry point `__TERVIA_BRIDGE__` is not one of them: this module creates it in every page.
export function bridgePresent(): boolean {
  const w = shellWindow()
  if (!w) return false
  return Boolean(messageHandler() || w.__TERVIA_INTERNALS__ || w.__TERVIA_IPC__)
}

export class BridgeUnavailableError extends Error {
  constructor(cmd: string) {
    super(`The desktop shell is not available (command ${cmd})`)
    this.name = 'BridgeUnavailableError'
  }
}

function isEnvelope(value: unknown): value is Envelope {
  return typeof value === 'object' && value !== null && typeof (value as { ok?: unknown }).ok === 'boolean'
}

// Calls a program or shell command; resolves with its value, rejects with the failure value unchanged.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = messageHandler()
  if (!handler) throw new BridgeUnavailableError(cmd)
  const reply = await handler.postMessage({ cmd, args })
  if (!isEnvelope(reply)) throw new Error(`Malformed reply from the desktop shell (command ${cmd})`)
  if (reply.ok) return (reply.value ?? null) as T
  throw reply.error === undefined ? null : reply.error
}

// --- events -------------------------------------------------------------------------------------------

const handlers = new Map<string, Map<number, EventHandler>>()
let nextHandlerId = 1
let nextEventId = 1

function dispatch(record: { event: string; payload?: unknown; windowLabel?: string }): void {
  if (!record || typeof record.event !== 'string') return
  const registered = handlers.get(record.event)
  if (!registered) return
  const event: BridgeEvent = {
    event: record.event,
    id: nextEventId++,
    payload: record.payload ?? null,
    windowLabel: record.windowLabel,
  }
  for (const handler of [...registered.values()]) {
    try {
      handler(event)
    } catch (error) {
      console.error(`Event handler for ${record.event} failed:`, error)
    }
  }
}

function ensureDispatcher(): void {
  const w = shellWindow()
  if (!w) return
  const bridge = (w.__TERVIA_BRIDGE__ ??= {})
  if (bridge.dispatch !== dispatch) bridge.dispatch = dispatch
}

ensureDispatcher()

// Registers a handler for an event from any source to any target; resolves with the removal operation.
// The registration is announced to the shell so that it forwards the event to this page.
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  if (!bridgePresent()) throw new BridgeUnavailableError(SHELL_COMMANDS.listen)
  ensureDispatcher()
  await invoke(SHELL_COMMANDS.listen, { event })
  const id = nextHandlerId++
  let registered = handlers.get(event)
  if (!registered) {
    registered = new Map()
    handlers.set(event, registered)
  }
  registered.set(id, handler as EventHandler)
  let removed = false
  return () => {
    if (removed) return
    removed = true
    const current = handlers.get(event)
    current?.delete(id)
    if (current && current.size === 0) {
      handlers.delete(event)
      invoke(SHELL_COMMANDS.unlisten, { event }).catch(() => {})
    }
  }
}

// --- the shell's own services --------------------------------------------------------------------------

export function startDragging(): Promise<void> {
  return invoke<void>(SHELL_COMMANDS.startDragging)
}

export function toggleMaximize(): Promise<void> {
  return invoke<void>(SHELL_COMMANDS.toggleMaximize)
}

export function restartApp(): Promise<void> {
  return invoke<void>(SHELL_COMMANDS.restart)
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>(SHELL_COMMANDS.openUrl, { url })
}

export function onWindowMoved(handler: EventHandler): Promise<Unlisten> {
  return listen(SHELL_EVENTS.moved, handler)
}

export function onWindowScaleChanged(handler: EventHandler): Promise<Unlisten> {
  return listen(SHELL_EVENTS.scaleChanged, handler)
}

export interface UpdateInfo {
  version: string
  currentVersion?: string
  notes?: string | null
  pubDate?: string | null
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

// Asks the updater for a newer release; null when there is none.
export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>(SHELL_COMMANDS.updaterCheck)
}

// Downloads and installs the offered release; progress reports arrive as events while it runs.
export async function downloadAndInstallUpdate(onProgress?: (progress: UpdateProgress) => void): Promise<void> {
  let unlisten: Unlisten | undefined
  if (onProgress) unlisten = await listen<UpdateProgress>('updater://progress', (e) => onProgress(e.payload))
  try {
    await invoke<void>(SHELL_COMMANDS.updaterDownloadAndInstall)
  } finally {
    unlisten?.()
  }
}

// Test hook: forget every registration.
export function resetBridgeForTests(): void {
  handlers.clear()
  ensureDispatcher()
}
