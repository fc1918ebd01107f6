import type { Unlisten } from './bridge'

export interface LazyListener {
  install(): Promise<void>
  dispose(): void
}

// One event registration that is made on first use, never twice, and removed for good by dispose.
export function createLazyListener<H>(
  method: (handler: H) => Promise<Unlisten>,
  handler: H,
): LazyListener {
  let pending: Promise<void> | null = null
  let remove: Unlisten | null = null
  let disposed = false

  const install = (): Promise<void> => {
    if (pending) return pending
    const registration = method(handler).then(
      (unlisten) => {
        if (disposed) unlisten()
        else remove = unlisten
      },
      (error: unknown) => {
        pending = null
        throw error
      },
    )
    pending = registration
    return registration
  }

  const dispose = (): void => {
    disposed = true
    if (remove) {
      const r = remove
      remove = null
      r()
    }
  }

  return { install, dispose }
}
