// The start-up gate: a page waits for the backend's start-up before it mounts its view.
import type { StartupStatus } from './api/types'

export interface WaitOptions {
  intervalMs?: number
  timeoutMs?: number
}

let cached: StartupStatus | undefined

export function getCachedStartupStatus(): StartupStatus | undefined {
  return cached
}

// Test hook: a fresh page has an empty cache.
export function resetStartupCacheForTests(): void {
  cached = undefined
}

const MAX_DETAIL = 500

// Keeps local paths out of what the start-up error view shows and bounds its length.
export function sanitizeStartupDetail(detail: string): string {
  let text = String(detail)
  text = text.replace(/\b[A-Za-z]:[\\/].*/g, '[path]')
  text = text.replace(/\\\\[^\\\s]+\\.*/g, '[path]')
  text = text.replace(/\/(?:Users|home|private|var|tmp|opt|etc|Volumes)(?:\/.*)?/g, '[path]')
  text = text.replace(/[\r\n]+/g, ' ')
  return text.length > MAX_DETAIL ? `${text.slice(0, MAX_DETAIL)}…` : text
}

function settle(status: StartupStatus): StartupStatus {
  if (cached) return cached
  cached =
    status.status === 'ready'
      ? status
      : {
          ...status,
          ...(status.error ? { error: { ...status.error, detail: sanitizeStartupDetail(status.error.detail) } } : {}),
        }
  return cached
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

type Outcome = { kind: 'status'; status: StartupStatus } | { kind: 'error' } | { kind: 'timeout' }

function race(read: () => Promise<StartupStatus>, remaining: number): Promise<Outcome> {
  return new Promise<Outcome>((resolve) => {
    let done = false
    const timer = setTimeout(() => {
      if (done) return
      done = true
      resolve({ kind: 'timeout' })
    }, remaining)
    const finish = (outcome: Outcome) => {
      if (done) return
      done = true
      clearTimeout(timer)
      resolve(outcome)
    }
    let call: Promise<StartupStatus>
    try {
      call = Promise.resolve(read())
    } catch {
      finish({ kind: 'error' })
      return
    }
    call.then(
      (status) => finish({ kind: 'status', status }),
      () => finish({ kind: 'error' }),
    )
  })
}

function isStatus(value: unknown): value is StartupStatus {
  return typeof value === 'object' && value !== null && typeof (value as StartupStatus).status === 'string'
}

// Polls the start-up status until it is final or the time limit is reached; never fails.
export async function waitForStartupStatus(
  read: () => Promise<StartupStatus>,
  options: WaitOptions = {},
): Promise<StartupStatus> {
  if (cached) return cached
  const interval = Math.max(1, options.intervalMs ?? 250)
  const limit = Math.max(0, options.timeoutMs ?? 30000)
  const start = Date.now()
  const elapsed = () => Date.now() - start
  let attempts = 0
  let reads = 0

  while (elapsed() < limit) {
    attempts += 1
    const outcome = await race(read, limit - elapsed())
    if (outcome.kind === 'timeout') break
    if (outcome.kind === 'status' && isStatus(outcome.status)) {
      reads += 1
      if (outcome.status.status !== 'initializing') return settle(outcome.status)
    }
    const remaining = limit - elapsed()
    if (remaining <= 0) break
    await sleep(Math.min(interval, remaining))
  }

  if (reads === 0) {
    return settle({
      status: 'failed',
      error: {
        code: 'STARTUP_STATUS_UNAVAILABLE',
        message: '无法读取应用初始化状态。',
        detail: `在 ${limit} 毫秒内尝试读取初始化状态 ${attempts} 次均未成功。`,
      },
    })
  }
  return settle({
    status: 'failed',
    error: {
      code: 'STARTUP_TIMEOUT',
      message: '应用初始化超时。',
      detail: `等待初始化完成已超过 ${limit} 毫秒（成功读取状态 ${reads} 次，共尝试 ${attempts} 次）。`,
    },
  })
}
