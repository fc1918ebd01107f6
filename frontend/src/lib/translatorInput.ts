// Small rules of the translator window's source box, kept free of the view so they can be tested alone.

export interface KeyLike {
  key: string
  shiftKey: boolean
  ctrlKey: boolean
  altKey: boolean
  metaKey: boolean
  repeat?: boolean
  isComposing?: boolean
  keyCode?: number
}

// Enter with no modifier, or with Ctrl or Meta alone, and not confirming an input method's composition
// (CJK input). The event's fields are read one by one: a KeyboardEvent keeps them on its prototype, so a
// spread copy would have none of them.
function isTranslateChord(event: KeyLike): boolean {
  if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return false
  if (event.shiftKey || event.altKey) return false
  return !(event.ctrlKey && event.metaKey)
}

// Enter, Ctrl+Enter and Meta+Enter, each with no other modifier, translate. An Enter that confirms an
// input method's composition or that the keyboard repeats never does.
export function isTranslateKey(event: KeyLike): boolean {
  return isTranslateChord(event) && !event.repeat
}

// Whether the key should not reach the field at all (no new line): a translating Enter, or one the
// keyboard repeats after a translating press.
export function suppressesNewline(event: KeyLike): boolean {
  return isTranslateChord(event)
}

export const FALLBACK_LINE_HEIGHT = 18
export const MAX_SOURCE_LINES = 20

// The leading integer of a computed line height; "normal", blanks and anything not finite and positive
// give the fallback.
export function lineHeightOf(value: string | null | undefined): number {
  const parsed = Number.parseInt(value ?? '', 10)
  return Number.isFinite(parsed) && parsed > 0 ? parsed : FALLBACK_LINE_HEIGHT
}

// Lets the box take the height of its text, up to 20 lines; its own min and max heights still apply.
export function growSourceBox(box: HTMLTextAreaElement | null | undefined): void {
  if (!box) return
  box.style.height = 'auto'
  const lineHeight = lineHeightOf(getComputedStyle(box).lineHeight)
  box.style.height = `${Math.min(box.scrollHeight, lineHeight * MAX_SOURCE_LINES)}px`
}

// The most characters (code points, white space at both ends not counted) a translation accepts.
export const MAX_INPUT_CHARS = 100_000

// Whether the text has more than `limit` code points once trimmed; stops counting past the limit.
export function exceedsChars(text: string, limit = MAX_INPUT_CHARS): boolean {
  if (text.length <= limit) return false
  const trimmed = text.trim()
  if (trimmed.length <= limit) return false
  if (trimmed.length > 2 * limit) return true
  let count = 0
  for (const _ of trimmed) {
    count += 1
    if (count > limit) return true
  }
  return false
}

// Whether replacing value[start, end) by `pasted` would leave more than the box may hold. A paste
// far beyond it is refused without building the combined text.
export function pasteExceedsBound(value: string, start: number, end: number, pasted: string): boolean {
  const kept = value.length - Math.max(0, end - start)
  if (kept + pasted.length <= MAX_INPUT_CHARS) return false
  if (pasted.length > 4 * MAX_INPUT_CHARS) return true
  return exceedsChars(value.slice(0, start) + pasted + value.slice(end))
}
