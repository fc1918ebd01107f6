// An in-page stand-in for the desktop shell: answers command calls with the reply envelope and delivers
// events the way the shell does.
import { resetBridgeForTests } from '@/api/bridge'

export interface Call {
  cmd: string
  args: Record<string, unknown>
}

type Answer = (args: Record<string, unknown>) => unknown

export class CommandRefusal {
  constructor(public readonly error: unknown) {}
}

export function installFakeShell(answers: Record<string, Answer> = {}) {
  const calls: Call[] = []
  const table: Record<string, Answer> = { 'plugin:event|listen': () => null, 'plugin:event|unlisten': () => null, ...answers }
  const handler = {
    postMessage: async (message: { cmd: string; args: Record<string, unknown> }) => {
      calls.push({ cmd: message.cmd, args: message.args })
      const answer = table[message.cmd]
      if (!answer) return { ok: false, error: `Command ${message.cmd} not found` }
      try {
        const value = await answer(message.args)
        return { ok: true, value: value === undefined ? null : value }
      } catch (e) {
        return { ok: false, error: e instanceof CommandRefusal ? e.error : String(e) }
      }
    },
  }
  ;(window as unknown as { webkit: unknown }).webkit = { messageHandlers: { tervia: handler } }
  resetBridgeForTests()
  return {
    calls,
    answers: table,
    emit(event: string, payload: unknown) {
      ;(window as unknown as { __TERVIA_BRIDGE__: { dispatch: (r: unknown) => void } }).__TERVIA_BRIDGE__.dispatch({
        event,
        payload,
      })
    },
  }
}

export function removeFakeShell() {
  delete (window as unknown as { webkit?: unknown }).webkit
  resetBridgeForTests()
}
