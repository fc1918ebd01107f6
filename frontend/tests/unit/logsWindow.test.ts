import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, nextTick } from 'vue'
import { catalogues, resetCataloguesForTests } from '@/i18n'
import { useLogsWindow } from '@/composables/useLogsWindow'
import LogsWindow from '@/views/LogsWindow.vue'
import type { LogEntry } from '@/api/types'
import { installFakeShell, removeFakeShell } from './fakeShell'

const line = (i: number, level = 'INFO'): LogEntry => ({
  timestamp: `2026-03-04 05:06:${String(i % 60).padStart(2, '0')}.000`,
  level,
  message: `line ${i}`,
})
const lines = (n: number) => Array.from({ length: n }, (_, i) => line(i))

// A scroll container with the geometry of a capped window: 1000 px of content in a 300 px view.
function fakeContainer(scrollHeight = 1000, clientHeight = 300) {
  const el = document.createElement('div')
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => scrollHeight })
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => clientHeight })
  el.scrollTop = 0
  return el
}

let logs: LogEntry[]
let failLogs: unknown
let failClear: unknown
let shell: ReturnType<typeof installFakeShell>

beforeEach(() => {
  vi.useFakeTimers()
  resetCataloguesForTests()
  window.localStorage.clear()
  logs = []
  failLogs = undefined
  failClear = undefined
  shell = installFakeShell(
    {
      get_logs: () => {
        if (failLogs !== undefined) throw failLogs
        return logs
      },
      clear_logs: () => {
        if (failClear !== undefined) throw failClear
        logs = []
      },
    },
    'logs',
  )
})
afterEach(() => {
  removeFakeShell()
  vi.useRealTimers()
})

const reads = () => shell.calls.filter((c) => c.cmd === 'get_logs').length

function mountLogs(container: HTMLElement | null = fakeContainer()) {
  let api!: ReturnType<typeof useLogsWindow>
  const Host = defineComponent({
    setup() {
      api = useLogsWindow({ findScrollContainer: () => container })
      return () => h('div')
    },
  })
  const wrapper = mount(Host)
  return { wrapper, api: () => api, container }
}

describe('useLogsWindow', () => {
  it('reads at mount and every 2000 ms while auto-refresh is on, not while it is off', async () => {
    const { api, wrapper } = mountLogs()
    await flushPromises()
    expect(reads()).toBe(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(reads()).toBe(2)
    api().autoRefresh.value = false
    await vi.advanceTimersByTimeAsync(6000)
    expect(reads()).toBe(2)
    // The refresh button still reads.
    await api().refresh()
    expect(reads()).toBe(3)
    wrapper.unmount()
    api().autoRefresh.value = true
    await vi.advanceTimersByTimeAsync(6000)
    expect(reads()).toBe(3)
  })

  it('scrolls to the bottom only when a read brings more lines', async () => {
    logs = lines(3)
    const { api, container } = mountLogs()
    await flushPromises()
    expect(container!.scrollTop).toBe(1000)
    container!.scrollTop = 690 // 10 px from the bottom: auto-scroll stays on
    container!.dispatchEvent(new Event('scroll'))
    // Same count (the 500-line log rolling over): no scroll.
    logs = [line(1), line(2), line(3)]
    await api().refresh()
    await nextTick()
    expect(container!.scrollTop).toBe(690)
    logs = lines(4)
    await api().refresh()
    await nextTick()
    expect(container!.scrollTop).toBe(1000)
  })

  it.each([
    [49, true],
    [50, false],
    [200, false],
  ])('scrolled %i px from the bottom leaves auto-scroll %s', async (distance, on) => {
    const { api, container } = mountLogs()
    await flushPromises()
    container!.scrollTop = 1000 - 300 - distance
    container!.dispatchEvent(new Event('scroll'))
    expect(api().autoScroll.value).toBe(on)
    if (on) return
    // Back at the bottom it stays off; only the box turns it on, which jumps to the bottom.
    container!.scrollTop = 700
    container!.dispatchEvent(new Event('scroll'))
    expect(api().autoScroll.value).toBe(false)
    container!.scrollTop = 100
    logs = lines(5)
    await api().refresh()
    expect(container!.scrollTop).toBe(100)
    api().autoScroll.value = true
    await flushPromises()
    expect(container!.scrollTop).toBe(1000)
  })

  it('clears at once; a failing clear or read leaves the list and only logs to the console', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    logs = lines(3)
    const { api } = mountLogs(null)
    await flushPromises()
    expect(api().entries.value).toHaveLength(3)
    failClear = 'no state'
    await api().clear()
    expect(api().entries.value).toHaveLength(3)
    expect(errors).toHaveBeenCalledWith('清空日志失败:', 'no state')
    failLogs = 'no state'
    await api().refresh()
    expect(api().entries.value).toHaveLength(3)
    expect(errors).toHaveBeenCalledWith('获取日志失败:', 'no state')
    failClear = undefined
    await api().clear()
    expect(api().entries.value).toEqual([])
    expect(shell.calls.filter((c) => c.cmd === 'get_logs').length).toBe(2)
  })
})

describe('LogsWindow view', () => {
  it('shows each level in its colour, the total and the refresh state in both languages', async () => {
    logs = [line(1, 'INFO'), line(2, 'DEBUG'), line(3, 'ERROR'), { ...line(4), level: 'TRACE', message: '<img src=x onerror=alert(1)>' }]
    const wrapper = mount(LogsWindow, { global: { plugins: [catalogues()] } })
    await flushPromises()
    const rows = wrapper.findAll('[data-testid=log-row]')
    expect(rows.map((r) => r.attributes('class'))).toEqual([
      expect.stringContaining('text-green-600'),
      expect.stringContaining('text-yellow-500'),
      expect.stringContaining('text-destructive'),
      expect.stringContaining('text-foreground'),
    ])
    expect(rows[3].find('img').exists()).toBe(false)
    expect(rows[3].text()).toContain('<img src=x onerror=alert(1)>')
    expect(wrapper.find('[data-testid=logs-total]').text()).toBe('共 4 条日志')
    expect(wrapper.find('[data-testid=logs-refresh-state]').text()).toBe('自动刷新已开启')
    catalogues().global.locale.value = 'en'
    await wrapper.find('[data-testid=logs-auto-refresh]').trigger('click')
    await nextTick()
    expect(wrapper.find('[data-testid=logs-refresh-state]').text()).toBe('Auto refresh disabled')
    expect(wrapper.find('[data-testid=logs-total]').text()).toBe('4 logs total')
    await wrapper.find('[data-testid=logs-clear]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid=logs-empty]').text()).toBe('No logs yet')
    expect(wrapper.find('[data-testid=logs-total]').text()).toBe('0 logs total')
    wrapper.unmount()
  })
})
