import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { catalogues, resetCataloguesForTests } from '@/i18n'
import { useHistoryPager } from '@/composables/useHistoryPager'
import { useHistoryWindow } from '@/composables/useHistoryWindow'
import type { HistoryEntry } from '@/api/types'
import { CommandRefusal, installFakeShell, removeFakeShell } from './fakeShell'

// Each command call waits until the test settles it, so replies can be ordered at will.
interface Pending {
  args: Record<string, unknown>
  resolve: (value: unknown) => void
  reject: (error: unknown) => void
}

function controlledShell(label = 'history') {
  const pending: Record<string, Pending[]> = {}
  const answer = (cmd: string) => (args: Record<string, unknown>) =>
    new Promise((resolve, reject) => {
      ;(pending[cmd] ??= []).push({
        args,
        resolve,
        reject: (error) => reject(new CommandRefusal(error)),
      })
    })
  const shell = installFakeShell(
    Object.fromEntries(
      ['get_history_page', 'get_history_stats', 'delete_history_entry', 'clear_history'].map((c) => [c, answer(c)]),
    ),
    label,
  )
  const take = (cmd: string): Pending => {
    const next = pending[cmd]?.shift()
    if (!next) throw new Error(`no ${cmd} call waiting`)
    return next
  }
  const waiting = (cmd: string) => pending[cmd]?.length ?? 0
  const count = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length
  return { shell, take, waiting, count }
}

const entry = (id: number): HistoryEntry => ({
  id,
  source_text: `source ${id}`,
  translated_text: `translation ${id}`,
  source_lang: 'en',
  target_lang: 'zh-CN',
  provider: 'fake',
  model: 'm',
  created_at: '2026-03-04T05:06:07Z',
})
// Newest first, as the backend pages them: ids from `top` downwards.
const page = (top: number, n: number) => Array.from({ length: n }, (_, i) => entry(top - i))
const ids = (list: HistoryEntry[]) => list.map((e) => e.id)

async function settleRefresh(s: ReturnType<typeof controlledShell>, entries: HistoryEntry[], count: number, size = 100) {
  await flushPromises()
  s.take('get_history_page').resolve(entries)
  s.take('get_history_stats').resolve({ count, size })
  await flushPromises()
}

let s: ReturnType<typeof controlledShell>
beforeEach(() => {
  s = controlledShell()
})
afterEach(() => {
  removeFakeShell()
  vi.useRealTimers()
})

describe('useHistoryPager paging', () => {
  it.each([
    [50, 50, false],
    [50, 51, true],
    [0, 0, false],
  ])('%i entries with a count of %i: hasMore %s', async (n, count, more) => {
    const pager = useHistoryPager()
    const done = pager.refresh()
    await settleRefresh(s, page(100, n), count)
    expect(await done).toBe(true)
    expect(pager.hasMore.value).toBe(more)
    expect(s.shell.calls.find((c) => c.cmd === 'get_history_page')?.args).toEqual({ limit: 50, offset: 0 })
  })

  it('appends the 51st entry with one load-more at offset 50, then offers no more', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(51, 50), 51)
    const more = pager.loadMore()
    await flushPromises()
    const call = s.take('get_history_page')
    expect(call.args).toEqual({ limit: 50, offset: 50 })
    call.resolve([entry(1)])
    expect(await more).toBe(true)
    expect(pager.entries.value).toHaveLength(51)
    expect(pager.hasMore.value).toBe(false)
    expect(await pager.loadMore()).toBe(false)
    expect(s.count('get_history_page')).toBe(2)
  })

  it('adds only unseen ids from an overlapping page; the next offset is the list length', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(100, 50), 120)
    // Five new translations were recorded: the second page starts five rows earlier.
    const more = pager.loadMore()
    await flushPromises()
    s.take('get_history_page').resolve(page(55, 50))
    expect(await more).toBe(true)
    expect(pager.entries.value).toHaveLength(95)
    expect(ids(pager.entries.value).slice(48, 52)).toEqual([52, 51, 50, 49])
    expect(new Set(ids(pager.entries.value)).size).toBe(95)
    void pager.loadMore()
    await flushPromises()
    expect(s.take('get_history_page').args).toEqual({ limit: 50, offset: 95 })
  })

  it('re-reads the statistics after an empty page short of the count, and the button goes', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(100, 50), 60)
    const more = pager.loadMore()
    await flushPromises()
    s.take('get_history_page').resolve([])
    await flushPromises()
    expect(pager.isLoadingMore.value).toBe(true)
    s.take('get_history_stats').resolve({ count: 50, size: 80 })
    expect(await more).toBe(true)
    expect(pager.isLoadingMore.value).toBe(false)
    expect(pager.stats.value).toEqual({ count: 50, size: 80 })
    expect(pager.hasMore.value).toBe(false)
  })

  it('shows the list and lowers the cover as soon as the page answers, before the statistics', async () => {
    const pager = useHistoryPager()
    const done = pager.refresh()
    expect(pager.isRefreshing.value).toBe(true)
    await flushPromises()
    s.take('get_history_page').resolve(page(60, 50))
    await flushPromises()
    expect(ids(pager.entries.value)).toEqual(ids(page(60, 50)))
    expect(pager.isRefreshing.value).toBe(false)
    expect(pager.stats.value).toEqual({ count: 0, size: 0 })
    // The statistics arrive later and complete the refresh; a failed read of them reports its text.
    s.take('get_history_stats').resolve({ count: 60, size: 900 })
    expect(await done).toBe(true)
    expect(pager.stats.value).toEqual({ count: 60, size: 900 })
    expect(pager.hasMore.value).toBe(true)
    const again = pager.refresh()
    await flushPromises()
    s.take('get_history_page').resolve(page(61, 50))
    await flushPromises()
    expect(pager.entries.value[0].id).toBe(61)
    s.take('get_history_stats').reject({ code: 'DB_OPERATION_FAILED', message_key: 'errors.database', message: 'locked', retryable: true })
    expect(await again).toBe(false)
    expect(pager.entries.value[0].id).toBe(61)
    expect(pager.loadError.value?.message).toBe('locked')
  })

  it('keeps entries and statistics on a failed load and reports the failure text', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(100, 50), 60)
    const before = pager.entries.value
    const again = pager.refresh()
    await flushPromises()
    s.take('get_history_page').reject({ code: 'DATABASE', message_key: 'errors.database', message: 'disk I/O error', retryable: false })
    s.take('get_history_stats').resolve({ count: 1, size: 1 })
    expect(await again).toBe(false)
    expect(pager.entries.value).toBe(before)
    expect(pager.stats.value).toEqual({ count: 60, size: 100 })
    expect(pager.loadError.value?.message).toBe('disk I/O error')
    expect(pager.isRefreshing.value).toBe(false)
    // A plain-text failure of the shell keeps its text.
    const more = pager.loadMore()
    await flushPromises()
    s.take('get_history_page').reject('应用状态尚未就绪')
    expect(await more).toBe(false)
    expect(pager.loadError.value?.message).toBe('应用状态尚未就绪')
  })
})

describe('useHistoryPager generations', () => {
  it('a second refresh joins the first: one call, one result', async () => {
    const pager = useHistoryPager()
    const first = pager.refresh()
    const second = pager.refresh()
    expect(second).toBe(first)
    await settleRefresh(s, page(10, 10), 10)
    expect(s.count('get_history_page')).toBe(1)
    expect(await second).toBe(true)
    // Once it has settled, a refresh starts anew.
    void pager.refresh()
    await flushPromises()
    expect(s.count('get_history_page')).toBe(2)
  })

  it('a refresh drops a load-more in flight', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(100, 50), 100)
    const more = pager.loadMore()
    await flushPromises()
    const moreCall = s.take('get_history_page')
    const refreshed = pager.refresh()
    expect(pager.isLoadingMore.value).toBe(false)
    // The load-more cannot start again while the refresh runs.
    expect(await pager.loadMore()).toBe(false)
    moreCall.resolve(page(50, 50))
    expect(await more).toBe(false)
    expect(pager.entries.value).toHaveLength(50)
    await settleRefresh(s, page(101, 50), 101)
    expect(await refreshed).toBe(true)
    expect(pager.entries.value[0].id).toBe(101)
    expect(pager.entries.value).toHaveLength(50)
  })

  it('a focus refresh during a deletion is dropped, the cover comes down, and the next refresh starts anew', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(10, 10), 10)
    const deleting = pager.deleteEntry(7)
    await flushPromises()
    expect(pager.deletingId.value).toBe(7)
    const focusRefresh = pager.refresh()
    expect(pager.isRefreshing.value).toBe(true)
    await flushPromises()
    s.take('delete_history_entry').resolve(true)
    await flushPromises()
    // The deletion took new generations: the refresh in flight no longer counts and no longer shows.
    expect(pager.isRefreshing.value).toBe(false)
    expect(pager.entries.value.map((e) => e.id)).not.toContain(7)
    expect(pager.stats.value.count).toBe(9)
    s.take('get_history_page').resolve(page(10, 10))
    s.take('get_history_stats').resolve({ count: 10, size: 100 })
    expect(await focusRefresh).toBe(false)
    expect(pager.entries.value).toHaveLength(9)
    // A refresh asked for right after does not join the dropped one.
    const next = pager.refresh()
    expect(next).not.toBe(focusRefresh)
    s.take('get_history_stats').resolve({ count: 9, size: 90 })
    expect(await deleting).toBe(true)
    expect(pager.deletingId.value).toBe(null)
    await settleRefresh(s, page(10, 9), 9)
    expect(await next).toBe(true)
    expect(pager.stats.value).toEqual({ count: 9, size: 100 })
  })

  it('a deletion forgets the refresh in flight when it starts', async () => {
    const pager = useHistoryPager()
    const refreshing = pager.refresh()
    await flushPromises()
    const deleting = pager.deleteEntry(1)
    expect(pager.isRefreshing.value).toBe(false)
    const next = pager.refresh()
    expect(next).not.toBe(refreshing)
    s.take('get_history_page').resolve(page(5, 5))
    s.take('get_history_stats').resolve({ count: 5, size: 5 })
    expect(await refreshing).toBe(false)
    expect(pager.entries.value).toEqual([])
    s.take('delete_history_entry').reject('database is locked')
    expect(await deleting).toBe(false)
  })

  it('nothing applies after dispose, and every later operation yields false without a call', async () => {
    const pager = useHistoryPager()
    const refreshing = pager.refresh()
    await flushPromises()
    pager.dispose()
    expect(pager.isRefreshing.value).toBe(false)
    s.take('get_history_page').resolve(page(5, 5))
    s.take('get_history_stats').resolve({ count: 5, size: 5 })
    expect(await refreshing).toBe(false)
    expect(pager.entries.value).toEqual([])
    const calls = s.shell.calls.length
    expect(await pager.refresh()).toBe(false)
    expect(await pager.loadMore()).toBe(false)
    expect(await pager.deleteEntry(1)).toBe(false)
    expect(await pager.clearAll()).toBe(false)
    expect(s.shell.calls.length).toBe(calls)
  })

  it('a deletion that ends after dispose changes nothing', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(5, 5), 5)
    const deleting = pager.deleteEntry(5)
    await flushPromises()
    pager.dispose()
    expect(pager.deletingId.value).toBe(null)
    s.take('delete_history_entry').resolve(true)
    expect(await deleting).toBe(false)
    expect(pager.entries.value).toHaveLength(5)
    expect(s.waiting('get_history_stats')).toBe(0)
  })
})

describe('useHistoryPager deletion and clearing', () => {
  it.each([
    ['deleteEntry', 'delete_history_entry'],
    ['clearAll', 'clear_history'],
  ] as const)('a failing %s leaves entries, statistics and the error untouched', async (op, cmd) => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(5, 5), 5, 50)
    const entries = pager.entries.value
    const done = op === 'deleteEntry' ? pager.deleteEntry(3) : pager.clearAll()
    expect(pager.isMutating.value).toBe(true)
    // One deletion or clear at a time.
    expect(await pager.deleteEntry(4)).toBe(false)
    await flushPromises()
    s.take(cmd).reject({ code: 'DATABASE', message_key: 'errors.database', message: 'locked', retryable: true })
    expect(await done).toBe(false)
    expect(pager.entries.value).toBe(entries)
    expect(pager.stats.value).toEqual({ count: 5, size: 50 })
    expect(pager.loadError.value).toBe(null)
    expect(pager.isMutating.value).toBe(false)
  })

  it('a deletion drops the count at once and takes the re-read; its failure opens the error only', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(5, 5), 5, 50)
    const deleting = pager.deleteEntry(3)
    await flushPromises()
    s.take('delete_history_entry').resolve(true)
    await flushPromises()
    expect(ids(pager.entries.value)).toEqual([5, 4, 2, 1])
    expect(pager.stats.value).toEqual({ count: 4, size: 50 })
    s.take('get_history_stats').reject('no state')
    expect(await deleting).toBe(true)
    expect(pager.loadError.value?.message).toBe('no state')
  })

  it('clearing empties the list and zeroes the statistics without a re-read', async () => {
    const pager = useHistoryPager()
    void pager.refresh()
    await settleRefresh(s, page(5, 5), 5, 50)
    const clearing = pager.clearAll()
    expect(pager.isClearing.value).toBe(true)
    await flushPromises()
    s.take('clear_history').resolve(5)
    expect(await clearing).toBe(true)
    expect(pager.entries.value).toEqual([])
    expect(pager.stats.value).toEqual({ count: 0, size: 0 })
    expect(pager.isClearing.value).toBe(false)
    expect(s.count('get_history_stats')).toBe(1)
  })
})

describe('useHistoryWindow', () => {
  beforeEach(() => {
    resetCataloguesForTests()
    window.localStorage.clear()
  })

  function mountWindow(options: Parameters<typeof useHistoryWindow>[0] = {}) {
    let api!: ReturnType<typeof useHistoryWindow>
    const notify = vi.fn()
    const Host = defineComponent({
      setup() {
        api = useHistoryWindow({ notify, ...options })
        return () => h('div')
      },
    })
    const wrapper = mount(Host, { global: { plugins: [catalogues()] } })
    return { wrapper, notify, api: () => api }
  }

  it('loads at mount and again on this window\'s own focus, not another window\'s', async () => {
    const { wrapper, api } = mountWindow()
    await settleRefresh(s, page(60, 50), 60)
    expect(api().entries.value).toHaveLength(50)
    s.shell.emit('tervia://focus', null, 'main')
    await flushPromises()
    expect(s.count('get_history_page')).toBe(1)
    s.shell.emit('tervia://focus', null, 'history')
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    // Both signals of one focus share a refresh.
    expect(s.count('get_history_page')).toBe(2)
    await settleRefresh(s, page(61, 50), 61)
    wrapper.unmount()
    expect(s.shell.listenerCount()).toBe(0)
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(s.count('get_history_page')).toBe(2)
  })

  it('loads nothing outside the shell', async () => {
    removeFakeShell()
    const { api } = mountWindow()
    await flushPromises()
    expect(api().entries.value).toEqual([])
    expect(s.shell.calls).toEqual([])
  })

  it('toggles one open entry, closes a deleted one and says so', async () => {
    const { api, notify } = mountWindow()
    await settleRefresh(s, page(3, 3), 3)
    api().toggle(2)
    api().toggle(3)
    expect(api().expandedId.value).toBe(3)
    api().toggle(3)
    expect(api().expandedId.value).toBe(null)
    api().toggle(2)
    const removing = api().remove(2)
    await flushPromises()
    s.take('delete_history_entry').resolve(true)
    await flushPromises()
    s.take('get_history_stats').resolve({ count: 2, size: 2 })
    await removing
    expect(api().expandedId.value).toBe(null)
    expect(notify).toHaveBeenCalledWith('已删除', 'info')
  })

  it.each([
    ['remove', 'delete_history_entry', '删除失败'],
    ['clearAll', 'clear_history', '删除历史记录失败'],
  ] as const)('a failing %s shows its error toast only', async (op, cmd, text) => {
    const { api, notify } = mountWindow()
    await settleRefresh(s, page(3, 3), 3)
    api().toggle(2)
    const done = op === 'remove' ? api().remove(2) : api().clearAll()
    await flushPromises()
    s.take(cmd).reject('database is locked')
    await done
    expect(notify).toHaveBeenCalledWith(text, 'error')
    expect(api().expandedId.value).toBe(2)
    expect(api().entries.value).toHaveLength(3)
    expect(api().loadError.value).toBe(null)
  })

  it('copies the translation and reports a failed clipboard write', async () => {
    const writes: string[] = []
    let fail = false
    const { api, notify } = mountWindow({
      writeClipboard: async (text) => {
        if (fail) throw new Error('denied')
        writes.push(text)
      },
    })
    await settleRefresh(s, page(1, 1), 1)
    await api().copy(entry(1))
    fail = true
    await api().copy(entry(1))
    expect(writes).toEqual(['translation 1'])
    expect(notify.mock.calls).toEqual([
      ['已复制', 'info'],
      ['复制失败', 'error'],
    ])
  })

  it('retry clears the error and refreshes', async () => {
    const { api } = mountWindow()
    await flushPromises()
    s.take('get_history_page').reject('boom')
    s.take('get_history_stats').resolve({ count: 0, size: 0 })
    await flushPromises()
    expect(api().loadError.value?.message).toBe('boom')
    api().retry()
    expect(api().isRefreshing.value).toBe(true)
    await settleRefresh(s, page(1, 1), 1)
    expect(api().loadError.value).toBe(null)
    expect(api().entries.value).toHaveLength(1)
  })
})
