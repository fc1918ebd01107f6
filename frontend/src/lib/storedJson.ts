type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>

function defaultStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    return null
  }
}

// The parsed value under `key`, or null when it is missing, unreadable or the storage fails.
export function readStoredJson(key: string, storage: Storage | null = defaultStorage()): unknown {
  try {
    const text = storage?.getItem(key)
    return text === null || text === undefined ? null : (JSON.parse(text) as unknown)
  } catch {
    return null
  }
}

// Stores the value's JSON text; false on any failure (no storage, quota, a value without JSON form).
export function writeStoredJson(key: string, value: unknown, storage: Storage | null = defaultStorage()): boolean {
  try {
    if (!storage) return false
    const text = JSON.stringify(value)
    if (text === undefined) return false
    storage.setItem(key, text)
    return true
  } catch {
    return false
  }
}
