import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { StartupStatus } from '@/api/types'
import {
  getCachedStartupStatus,
  resetStartupCacheForTests,
  sanitizeStartupDetail,
  waitForStartupStatus,
} from '@/startup'

beforeEach(() => {
  resetStartupCacheForTests()
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

async function run(promise: Promise<StartupStatus>, ms = 40000) {
  let result: StartupStatus | undefined
  void promise.then((r) => (result = r))
  await vi.advanceTimersByTimeAsync(ms)
  return result
}

describe('waitForStartupStatus', () => {
  it('returns a ready status after one query, without sleeping', async () => {
    const read = vi.fn(async (): Promise<StartupStatus> => ({ status: 'ready' }))
    const result = await waitForStartupStatus(read)
    expect(result).toEqual({ status: 'ready' })
    expect(read).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('times out after 30000 ms of "initializing", counting reads and attempts', async () => {
    const read = vi.fn(async (): Promise<StartupStatus> => ({ status: 'initializing' }))
    const result = await run(waitForStartupStatus(read))
    const attempts = read.mock.calls.length
    expect(attempts).toBe(120)
    expect(result).toEqual({
      status: 'failed',
      error: {
        code: 'STARTUP_TIMEOUT',
        message: '应用初始化超时。',
        detail: `等待初始化完成已超过 30000 毫秒（成功读取状态 ${attempts} 次，共尝试 ${attempts} 次）。`,
      },
    })
  })

  it('counts failed queries as attempts but not as reads', async () => {
    let n = 0
    const read = vi.fn(async (): Promise<StartupStatus> => {
      n += 1
      if (n % 2 === 0) throw new Error('refused')
      return { status: 'initializing' }
    })
    const result = await run(waitForStartupStatus(read, { timeoutMs: 1000, intervalMs: 250 }))
    expect(result?.error?.detail).toBe('等待初始化完成已超过 1000 毫秒（成功读取状态 2 次，共尝试 4 次）。')
  })

  it('ends a query that never settles with the timer: one attempt, status unavailable', async () => {
    const read = vi.fn(() => new Promise<StartupStatus>(() => {}))
    const result = await run(waitForStartupStatus(read))
    expect(read).toHaveBeenCalledTimes(1)
    expect(result?.error).toEqual({
      code: 'STARTUP_STATUS_UNAVAILABLE',
      message: '无法读取应用初始化状态。',
      detail: '在 30000 毫秒内尝试读取初始化状态 1 次均未成功。',
    })
  })

  it('retries queries that fail at once about every 250 ms', async () => {
    const read = vi.fn((): Promise<StartupStatus> => {
      throw new Error('no bridge')
    })
    const result = await run(waitForStartupStatus(read))
    expect(read).toHaveBeenCalledTimes(120)
    expect(result?.error?.code).toBe('STARTUP_STATUS_UNAVAILABLE')
    expect(result?.error?.detail).toBe('在 30000 毫秒内尝试读取初始化状态 120 次均未成功。')
  })

  it('makes no attempt with a zero time limit', async () => {
    const read = vi.fn(async (): Promise<StartupStatus> => ({ status: 'ready' }))
    const result = await waitForStartupStatus(read, { timeoutMs: 0 })
    expect(read).not.toHaveBeenCalled()
    expect(result.error?.detail).toBe('在 0 毫秒内尝试读取初始化状态 0 次均未成功。')
  })

  it('caches the first final status, cleaned, and answers later calls from the cache', async () => {
    const read = vi.fn(
      async (): Promise<StartupStatus> => ({
        status: 'failed',
        error: { code: 'DATABASE_INIT_FAILED', message: '数据库初始化失败', detail: 'open /home/u/db\nfailed' },
      }),
    )
    const first = await waitForStartupStatus(read)
    expect(first.error).toEqual({ code: 'DATABASE_INIT_FAILED', message: '数据库初始化失败', detail: 'open [path] failed' })
    const second = await waitForStartupStatus(async () => ({ status: 'ready' }))
    expect(second).toBe(first)
    expect(getCachedStartupStatus()).toBe(first)
    expect(read).toHaveBeenCalledTimes(1)
  })

  it('ignores a late answer that arrives after the timer fired', async () => {
    let resolveLate: (s: StartupStatus) => void = () => {}
    const read = vi.fn(() => new Promise<StartupStatus>((r) => (resolveLate = r)))
    const result = await run(waitForStartupStatus(read, { timeoutMs: 500 }))
    resolveLate({ status: 'ready' })
    await vi.advanceTimersByTimeAsync(10)
    expect(result?.error?.code).toBe('STARTUP_STATUS_UNAVAILABLE')
    expect(getCachedStartupStatus()?.status).toBe('failed')
  })
})

describe('sanitizeStartupDetail', () => {
  it.each([
    ['word /Users/alice/Library/db\r\n\r\nsecond', 'word [path] second'],
    ['open C:\\Users\\x\\db failed', 'open [path]'],
    ['share \\\\server\\vol\\x y', 'share [path]'],
    ['at /tmpfoo now', 'at [path]foo now'],
    ['at /var/lib/x y', 'at [path]'],
    ['a\r\nb\n\nc', 'a b c'],
    ['https://example.com/x', 'https://example.com/x'],
  ])('%j becomes %j', (input, expected) => {
    expect(sanitizeStartupDetail(input)).toBe(expected)
  })


  it('cuts at 500 UTF-16 code units', () => {
    expect(sanitizeStartupDetail('x'.repeat(500))).toBe('x'.repeat(500))
    expect(sanitizeStartupDetail('x'.repeat(501))).toBe(`${'x'.repeat(500)}…`)
  })
})
