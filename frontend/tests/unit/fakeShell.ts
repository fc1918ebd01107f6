// An in-page stand-in for the desktop shell's bridge object: answers command calls and delivers events
// the way the shell does (records {event, id, windowLabel, payload} to the registered handlers).

export interface Call {
  cmd: string
  args: Record<string, unknown>
}

type Answer = (args: Record<string, unknown>, onMessage?: (m: unknown) => void) => unknown

// Thrown by an answer to fail the call with exactly this value.
export class CommandRefusal {
  constructor(public readonly error: unknown) {}
}

export function installFakeShell(answers: Record<string, Answer> = {}, windowLabel = 'main') {
  const calls: Call[] = []
  const listeners = new Map<number, { event: string; handler: (r: unknown) => void }>()
  let nextId = 1
  const table: Record<string, Answer> = {
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    ...answers,
  }
  const invoke = async (cmd: string, args: Record<string, unknown> = {}, onMessage?: (m: unknown) => void) => {
    calls.push({ cmd, args })
    const answer = table[cmd]
    if (!answer) throw `Command ${cmd} not found`
    try {
      const value = await answer(args, onMessage)
      return value === undefined ? null : value
    } catch (e) {
      throw e instanceof CommandRefusal ? e.error : String(e)
    }
  }
  const bridge = {
    windowLabel,
    invoke,
    async listen(event: string, handler: (r: unknown) => void) {
      const id = nextId++
      await invoke('plugin:event|listen', { event, handler: id })
      listeners.set(id, { event, handler })
      return async () => {
        if (!listeners.delete(id)) return
        await invoke('plugin:event|unlisten', { event, eventId: id })
      }
    },
    events: {
      FOCUS: 'tervia://focus',
      BLUR: 'tervia://blur',
      MOVED: 'tervia://moved',
      RESIZED: 'tervia://resized',
      SCALE_CHANGED: 'tervia://scale-changed',
    },
  }
  ;(window as unknown as { __TERVIA__: unknown }).__TERVIA__ = bridge
  let eventId = 1
  return {
    calls,
    answers: table,
    listenerCount: () => listeners.size,
    emit(event: string, payload: unknown, from = windowLabel) {
      for (const entry of [...listeners.values()]) {
        if (entry.event === event) entry.handler({ event, id: eventId++, windowLabel: from, payload })
      }
    },
  }
}

export function removeFakeShell() {
  delete (window as unknown as { __TERVIA__?: unknown }).__TERVIA__
}
