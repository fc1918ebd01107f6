import type { AppError } from './types'

const textOr = (value: unknown, fallback: string): string =>
  value === null || value === undefined ? fallback : String(value)

// Turns any failure of a command (an AppError object, a plain text, a local error) into one record.
export function normalizeCommandError(error: unknown): AppError {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    const e = error as Record<string, unknown>
    return {
      code: textOr(e.code, 'UNKNOWN'),
      message_key: textOr(e.message_key, 'errors.unknown'),
      message: textOr(e.message, ''),
      retryable: Boolean(e.retryable),
    }
  }
  return {
    code: 'UNKNOWN',
    message_key: 'errors.unknown',
    message: error instanceof Error ? error.message : String(error),
    retryable: false,
  }
}
