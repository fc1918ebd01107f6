export interface BracketError {
  code: string | null
  message: string
  raw: string
}

const BRACKETED = /^\[([A-Z0-9_]+)\]\s*([\s\S]*)$/

function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message?: unknown }).message
    if (message !== null && message !== undefined && String(message) !== '') return String(message)
  }
  return error === null || error === undefined ? '' : String(error)
}

// Splits "[CODE] message" texts; any other failure keeps its whole text.
export function parseBracketError(error: unknown): BracketError {
  const raw = errorText(error)
  const match = BRACKETED.exec(raw)
  if (!match) return { code: null, message: raw, raw }
  const rest = match[2].trim()
  return { code: match[1], message: rest || raw, raw }
}

// The text every settings failure is shown with.
export function describeError(error: unknown): string {
  const parsed = parseBracketError(error)
  return parsed.message || parsed.raw
}

// The failure's code: an error record's own, else a bracketed one in its text.
export function errorCode(error: unknown): string | null {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    const code = (error as { code?: unknown }).code
    if (typeof code === 'string' && code) return code
  }
  return parseBracketError(error).code
}
