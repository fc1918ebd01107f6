// What the tests of a whole window share: fake timers, the toasts it shows, a document whose visibility the
// test sets, and the mounted views, unmounted after each test with the fake shell removed.
import { afterEach, beforeEach, vi } from 'vitest'
import { subscribeToasts, type Toast } from '@/lib/toast'
import { removeFakeShell } from './fakeShell'

export function windowSession() {
  const session = { toasts: [] as Toast[], hidden: false, mounted: [] as Array<{ unmount: () => void }> }
  let unsubscribe: () => void = () => {}
  beforeEach(() => {
    vi.useFakeTimers()
    session.toasts = []
    unsubscribe = subscribeToasts((t) => session.toasts.push(t))
    session.hidden = false
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => session.hidden })
  })
  afterEach(() => {
    session.mounted.splice(0).forEach((w) => w.unmount())
    unsubscribe()
    removeFakeShell()
    document.body.innerHTML = ''
    vi.useRealTimers()
  })
  return session
}
