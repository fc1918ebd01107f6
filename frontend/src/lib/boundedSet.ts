// A set that keeps at most `limit` entries, forgetting the oldest first.
export interface BoundedSet<T> {
  add(value: T): void
  has(value: T): boolean
  delete(value: T): boolean
  clear(): void
  readonly size: number
}

export function createBoundedSet<T>(limit: number): BoundedSet<T> {
  const entries = new Set<T>()
  return {
    add(value) {
      entries.delete(value)
      entries.add(value)
      while (entries.size > limit) entries.delete(entries.values().next().value as T)
    },
    has: (value) => entries.has(value),
    delete: (value) => entries.delete(value),
    clear: () => entries.clear(),
    get size() {
      return entries.size
    },
  }
}
