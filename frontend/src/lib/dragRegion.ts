// The header of the frameless main window moves it: a primary-button press on an element that carries the
// drag marker, and is not inside a button, hands the drag to the shell.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region'

export function isDragPress(event: Pick<MouseEvent, 'button' | 'target'>): boolean {
  if (event.button !== 0) return false
  const target = event.target as Element | null
  if (!target || typeof target.closest !== 'function') return false
  return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null && target.closest('button') === null
}
