// The logs window: reads the in-memory log now, every two seconds while auto-refresh is on, and follows new
// lines at the bottom while auto-scroll is on. The page's scroll container is App's root, which scrolls once
// the window has reached its largest height.
import { nextTick, onBeforeUnmount, onMounted, ref, shallowRef, watch } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import type { LogEntry } from '@/api/types'

export const LOGS_REFRESH_INTERVAL_MS = 2000
// Scrolling up this far from the bottom means the reader wants to stay where they are.
export const AUTO_SCROLL_RELEASE_PX = 50

export interface LogsWindowOptions {
  client?: Pick<CommandClient, 'getLogs' | 'clearLogs'>
  // At mount only App's root carries the attribute; the html element receives it later.
  findScrollContainer?: () => HTMLElement | null
}

const defaultScrollContainer = () => document.querySelector<HTMLElement>('[data-adaptive-window]')

export function useLogsWindow(options: LogsWindowOptions = {}) {
  const client = options.client ?? commandClient
  const findScrollContainer = options.findScrollContainer ?? defaultScrollContainer

  const entries = shallowRef<LogEntry[]>([])
  const autoRefresh = ref(true)
  const autoScroll = ref(true)
  let container: HTMLElement | null = null
  let timer: ReturnType<typeof setInterval> | null = null

  function scrollToBottom() {
    if (container) container.scrollTop = container.scrollHeight
  }

  function onScroll() {
    if (!container) return
    const distance = container.scrollHeight - container.scrollTop - container.clientHeight
    if (distance >= AUTO_SCROLL_RELEASE_PX && autoScroll.value) autoScroll.value = false
  }

  // Reads are not serialised: each reply replaces the list when it arrives.
  async function refresh() {
    const before = entries.value.length
    try {
      const next = await client.getLogs()
      entries.value = next
      if (autoScroll.value && next.length > before) {
        await nextTick()
        scrollToBottom()
      }
    } catch (error) {
      console.error('获取日志失败:', error)
    }
  }

  async function clear() {
    try {
      await client.clearLogs()
      entries.value = []
    } catch (error) {
      console.error('清空日志失败:', error)
    }
  }

  watch(autoScroll, async (on) => {
    if (!on) return
    await nextTick()
    scrollToBottom()
  })

  onMounted(() => {
    container = findScrollContainer()
    container?.addEventListener('scroll', onScroll)
    void refresh()
    timer = setInterval(() => {
      if (autoRefresh.value) void refresh()
    }, LOGS_REFRESH_INTERVAL_MS)
  })

  onBeforeUnmount(() => {
    container?.removeEventListener('scroll', onScroll)
    container = null
    if (timer !== null) clearInterval(timer)
    timer = null
  })

  return { entries, autoRefresh, autoScroll, refresh, clear }
}
