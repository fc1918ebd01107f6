// Download progress of an update from the updater's reports: Started (total size, possibly absent),
// Progress (one chunk's size) and Finished. The percentage stays within 0–100 whatever the reports say:
// a server may send more than it announced, and a report may lack a usable length.
import type { UpdateProgress } from '@/api/bridge'

export interface DownloadTally {
  received: number
  total: number
  progress: number
}

export const emptyTally = (): DownloadTally => ({ received: 0, total: 0, progress: 0 })

const usableLength = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null

export const clampPercent = (value: number): number => Math.min(100, Math.max(0, value))

// The tally after one report; reports of an unknown kind leave it unchanged.
export function applyProgress(tally: DownloadTally, report: UpdateProgress): DownloadTally {
  switch (report?.event) {
    case 'Started':
      return { ...tally, total: usableLength(report.data?.contentLength) ?? 0 }
    case 'Progress': {
      const chunk = usableLength(report.data?.chunkLength)
      if (chunk === null) return tally
      const received = tally.received + chunk
      const progress = tally.total > 0 ? clampPercent(Math.round((received * 100) / tally.total)) : tally.progress
      return { ...tally, received, progress }
    }
    case 'Finished':
      return { ...tally, progress: 100 }
    default:
      return tally
  }
}
