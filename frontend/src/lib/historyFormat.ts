// Formatters of the history window: the stored size (a character count shown with byte units) and an
// entry's UTC time shown in local time.

const KIB = 1024
const MIB = 1024 * 1024

export function formatHistorySize(size: number): string {
  if (size < KIB) return `${size} B`
  if (size < MIB) return `${(size / KIB).toFixed(1)} KB`
  return `${(size / MIB).toFixed(2)} MB`
}

// Only ISO-style date-times are read: Date's own parser also takes bare years and other loose forms, which
// would turn a damaged value into a plausible but wrong time.
const DATE_TIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/

// Month, day, hour and minute in the interface locale's own order and hour cycle; the text itself when it
// is not a date-time. `timeZone` defaults to the system's.
export function formatHistoryTime(createdAt: string, locale: string, timeZone?: string): string {
  if (typeof createdAt !== 'string' || !DATE_TIME.test(createdAt.trim())) return String(createdAt)
  const date = new Date(createdAt.trim())
  if (Number.isNaN(date.getTime())) return createdAt
  try {
    return new Intl.DateTimeFormat(locale, {
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      timeZone,
    }).format(date)
  } catch {
    return createdAt
  }
}
