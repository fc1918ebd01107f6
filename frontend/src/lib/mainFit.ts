// Fitting the translator window's content to the window once the window has reached its height cap. The
// translation is what the user came for: the source box gives up height first, down to about four lines,
// then the result area, down to about six; what still does not fit scrolls with the page. The page always
// reports the height its content would take uncut, so the window can still grow to its cap.
import { growSourceBox, lineHeightOf } from './translatorInput'

export const MIN_SOURCE_LINES = 4
export const MIN_RESULT_LINES = 6
// The page asks for its content's height plus this (the window's border).
export const REPORT_MARGIN = 2

export interface FitInput {
  natural: number // the content's uncut height, margin included
  available: number // the window's inner height
  box: number
  boxMin: number
  result: number
  resultMin: number
}

export function planMainFit(input: FitInput): { box: number; result: number } {
  let excess = input.natural - input.available
  if (!(excess > 0)) return { box: input.box, result: input.result }
  const boxCut = Math.max(0, Math.min(excess, input.box - input.boxMin))
  excess -= boxCut
  const resultCut = Math.max(0, Math.min(excess, input.result - input.resultMin))
  return { box: input.box - boxCut, result: input.result - resultCut }
}

// The height of `lines` lines of an element's text with its vertical padding and border.
function linesHigh(el: Element, lines: number): number {
  const style = getComputedStyle(el)
  const extra = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'] as const
  return lines * lineHeightOf(style.lineHeight) + extra.reduce((sum, key) => sum + (Number.parseFloat(style[key]) || 0), 0)
}

export interface MainParts {
  root: HTMLElement | null
  box: HTMLTextAreaElement | null
  scroller: HTMLElement | null
  viewportHeight: number
}

// Lays the content out uncut, measures it, then cuts the box and the result area to the window as planned.
// Returns the uncut content height (without the margin), or null without a root. Both areas keep where
// they were scrolled to (the uncut layout in between would move them), and a result area that was at its
// end stays at its end.
export function fitMainContent({ root, box, scroller, viewportHeight }: MainParts): number | null {
  if (!root) return null
  const atEnd = scroller ? scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 1 : false
  const boxTop = box?.scrollTop ?? 0
  const resultTop = scroller?.scrollTop ?? 0
  growSourceBox(box)
  if (scroller) scroller.style.maxHeight = ''
  const natural = root.scrollHeight
  const boxHeight = box?.offsetHeight ?? 0
  const resultHeight = scroller?.offsetHeight ?? 0
  const text = scroller?.firstElementChild
  const plan = planMainFit({
    natural: natural + REPORT_MARGIN,
    available: viewportHeight,
    box: boxHeight,
    boxMin: box ? linesHigh(box, MIN_SOURCE_LINES) : 0,
    result: resultHeight,
    resultMin: text ? linesHigh(text, MIN_RESULT_LINES) + (resultHeight - scroller!.clientHeight) : 0,
  })
  if (box && plan.box !== boxHeight) box.style.height = `${plan.box}px`
  if (scroller && plan.result !== resultHeight) scroller.style.maxHeight = `${plan.result}px`
  if (box) box.scrollTop = boxTop
  if (scroller) scroller.scrollTop = atEnd ? scroller.scrollHeight : resultTop
  return natural
}
