// Each test starts from a page nobody has used: a new store, no stored locale, catalogues as at start-up
// and no theme class; the fake shell and fake timers do not outlive the test.
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, vi } from 'vitest'
import { resetCataloguesForTests } from '@/i18n'
import { removeFakeShell } from './fakeShell'

export function freshPageEachTest() {
  beforeEach(() => {
    setActivePinia(createPinia())
    window.localStorage.clear()
    resetCataloguesForTests()
    document.documentElement.className = ''
  })
  afterEach(() => {
    removeFakeShell()
    vi.useRealTimers()
  })
}
