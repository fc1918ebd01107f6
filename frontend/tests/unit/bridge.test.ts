// "Inside the shell" and "calls can go out" are one fact: whatever the page finds on its window, the two
// answers agree.
import { afterEach, describe, expect, it } from 'vitest'
import { BridgeUnavailableError, invoke, listen } from '@/api/bridge'
import { isInsideShell, ownWindowLabel } from '@/api/shell'
import { installFakeShell, removeFakeShell } from './fakeShell'

type Slots = { webkit?: unknown; __TERVIA__?: unknown; __TERVIA_INTERNALS__?: unknown }
const slots = () => window as unknown as Slots

afterEach(() => {
  removeFakeShell()
  delete slots().webkit
  delete slots().__TERVIA_INTERNALS__
})

describe('shell presence', () => {
  it.each<[string, boolean, () => void]>([
    ['no bridge at all', false, () => {}],
    [
      'only the message handler',
      false,
      () => (slots().webkit = { messageHandlers: { tervia: { postMessage: async () => '{"ok":true,"value":1}' } } }),
    ],
    ['only the internals slot', false, () => (slots().__TERVIA_INTERNALS__ = {})],
    ['a bridge object that cannot call', false, () => (slots().__TERVIA__ = { windowLabel: 'main' })],
    ['the full bridge', true, () => void installFakeShell({ get_app_info: () => ({ version: '1' }) }, 'about')],
  ])('%s: inside the shell is %s, and calls agree', async (_name, inside, install) => {
    install()
    expect(isInsideShell()).toBe(inside)
    expect(ownWindowLabel()).toBe(inside ? 'about' : null)
    const call = invoke('get_app_info')
    const subscription = listen('main-show', () => {})
    if (inside) {
      await expect(call).resolves.toEqual({ version: '1' })
      await expect(subscription).resolves.toBeTypeOf('function')
    } else {
      await expect(call).rejects.toBeInstanceOf(BridgeUnavailableError)
      await expect(subscription).rejects.toBeInstanceOf(BridgeUnavailableError)
    }
  })
})
