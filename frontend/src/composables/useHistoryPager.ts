// The history window's data: the first page and the statistics (read side by side; the list never waits
// for them), further pages on demand, deletion of one
// entry or of all. Replies can interleave with focus refreshes and user actions, so every operation records
// the generations it started under and applies its reply only while they are all still current.
import { computed, ref, shallowRef } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import type { AppError, HistoryEntry, HistoryStats } from '@/api/types'

export type HistoryClient = Pick<CommandClient, 'getHistoryPage' | 'getHistoryStats' | 'deleteHistoryEntry' | 'clearHistory'>

export interface HistoryPagerOptions {
  client?: HistoryClient
  pageSize?: number
}

const EMPTY_STATS: HistoryStats = { count: 0, size: 0 }

export function useHistoryPager(options: HistoryPagerOptions = {}) {
  const client = options.client ?? commandClient
  const pageSize = options.pageSize ?? 50

  const entries = shallowRef<HistoryEntry[]>([])
  const stats = shallowRef<HistoryStats>({ ...EMPTY_STATS })
  const loadError = ref<AppError | null>(null)
  const isRefreshing = ref(false)
  const isLoadingMore = ref(false)
  const isClearing = ref(false)
  const deletingId = ref<number | null>(null)
  const isMutating = computed(() => deletingId.value !== null || isClearing.value)
  const hasMore = computed(() => entries.value.length < stats.value.count)

  let loadGeneration = 0
  let statsGeneration = 0
  let mutationGeneration = 0
  let pendingRefresh: Promise<boolean> | null = null
  let disposed = false

  const loadIsCurrent = (load: number) => !disposed && load === loadGeneration
  const statsIsCurrent = (generation: number) => !disposed && generation === statsGeneration

  // Drops every load and statistics read in flight, the refresh included, so that a refresh asked for
  // afterwards starts anew instead of joining one whose result will be thrown away.
  function dropLoads() {
    pendingRefresh = null
    loadGeneration += 1
    statsGeneration += 1
    isRefreshing.value = false
    isLoadingMore.value = false
  }

  function refresh(): Promise<boolean> {
    if (disposed) return Promise.resolve(false)
    if (pendingRefresh) return pendingRefresh
    const load = ++loadGeneration
    const statsRead = ++statsGeneration
    isRefreshing.value = true
    isLoadingMore.value = false
    loadError.value = null
    // The list shows as soon as its page answers; the statistics follow on their own. A failed page keeps
    // the statistics shown with the entries they describe.
    let pageFailed = false
    const statsDone = client.getHistoryStats().then(
      (read) => {
        if (!statsIsCurrent(statsRead) || pageFailed) return false
        stats.value = read
        return true
      },
      (error) => {
        if (!statsIsCurrent(statsRead) || pageFailed) return false
        loadError.value = normalizeCommandError(error)
        return false
      },
    )
    const run = (async () => {
      try {
        const page = await client.getHistoryPage(pageSize, 0)
        if (!loadIsCurrent(load)) return false
        entries.value = page
      } catch (error) {
        if (!loadIsCurrent(load)) return false
        pageFailed = true
        loadError.value = normalizeCommandError(error)
        return false
      } finally {
        if (loadIsCurrent(load)) isRefreshing.value = false
      }
      return (await statsDone) && loadIsCurrent(load)
    })()
    pendingRefresh = run
    // Registered before any caller can wait on `run`, so a caller that refreshes again after it finds none
    // in flight.
    void run.finally(() => {
      if (pendingRefresh === run) pendingRefresh = null
    })
    return run
  }

  async function rereadStats(): Promise<boolean> {
    if (disposed) return false
    const generation = ++statsGeneration
    try {
      const read = await client.getHistoryStats()
      if (!statsIsCurrent(generation)) return false
      stats.value = read
      return true
    } catch (error) {
      if (!statsIsCurrent(generation)) return false
      loadError.value = normalizeCommandError(error)
      return false
    }
  }

  async function loadMore(): Promise<boolean> {
    if (disposed || isRefreshing.value || isLoadingMore.value || !hasMore.value) return false
    const load = ++loadGeneration
    const offset = entries.value.length
    isLoadingMore.value = true
    loadError.value = null
    try {
      const page = await client.getHistoryPage(pageSize, offset)
      if (!loadIsCurrent(load)) return false
      // New translations recorded meanwhile shift the pages: only ids not yet shown are added.
      const seen = new Set(entries.value.map((entry) => entry.id))
      const unseen = page.filter((entry) => !seen.has(entry.id) && Boolean(seen.add(entry.id)))
      if (unseen.length) entries.value = [...entries.value, ...unseen]
      // An empty page short of the count means rows went away elsewhere: the count is read again so that
      // the load-more button does not stay forever.
      if (page.length === 0 && entries.value.length < stats.value.count) await rereadStats()
      return true
    } catch (error) {
      if (!loadIsCurrent(load)) return false
      loadError.value = normalizeCommandError(error)
      return false
    } finally {
      if (loadIsCurrent(load)) isLoadingMore.value = false
    }
  }

  // One deletion or clear at a time; `apply` runs when the command succeeded and nothing superseded it.
  async function mutate(
    mark: (on: boolean) => void,
    command: () => Promise<unknown>,
    apply: () => Promise<void> | void,
  ): Promise<boolean> {
    if (disposed || isMutating.value) return false
    const generation = ++mutationGeneration
    dropLoads()
    mark(true)
    try {
      try {
        await command()
      } catch {
        return false
      }
      if (disposed || generation !== mutationGeneration) return false
      // Loads started while the command ran are based on the rows before it.
      dropLoads()
      await apply()
      return true
    } finally {
      if (!disposed && generation === mutationGeneration) mark(false)
    }
  }

  function deleteEntry(id: number): Promise<boolean> {
    return mutate(
      (on) => (deletingId.value = on ? id : null),
      () => client.deleteHistoryEntry(id),
      async () => {
        const remaining = entries.value.filter((entry) => entry.id !== id)
        if (remaining.length !== entries.value.length) {
          entries.value = remaining
          stats.value = { ...stats.value, count: Math.max(0, stats.value.count - 1) }
        }
        await rereadStats()
      },
    )
  }

  function clearAll(): Promise<boolean> {
    return mutate(
      (on) => (isClearing.value = on),
      () => client.clearHistory(),
      () => {
        entries.value = []
        stats.value = { ...EMPTY_STATS }
      },
    )
  }

  function clearLoadError() {
    loadError.value = null
  }

  function dispose() {
    if (disposed) return
    disposed = true
    loadGeneration += 1
    statsGeneration += 1
    mutationGeneration += 1
    pendingRefresh = null
    isRefreshing.value = false
    isLoadingMore.value = false
    isClearing.value = false
    deletingId.value = null
  }

  return {
    entries,
    stats,
    loadError,
    isRefreshing,
    isLoadingMore,
    isClearing,
    deletingId,
    isMutating,
    hasMore,
    refresh,
    loadMore,
    deleteEntry,
    clearAll,
    clearLoadError,
    dispose,
  }
}

export type HistoryPager = ReturnType<typeof useHistoryPager>
