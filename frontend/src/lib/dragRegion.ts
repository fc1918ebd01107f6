// The header of the frameless main window moves it: a primary-button press on an element that carries the
// drag marker, and is not inside a button, hands the drag to the shell once the pointer moves with the
// button held. A plain click never starts a drag, so a window manager (or the toolkit's own emulation
// without one) is never left waiting for a release that has already happened.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region'
export const DRAG_THRESHOLD_PX = 3

export function isDragPress(event: Pick<MouseEvent, 'button' | 'target'>): boolean {
  if (event.button !== 0) return false
  const target = event.target as Element | null
  if (!target || typeof target.closest !== 'function') return false
  return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null && target.closest('button') === null
}

export interface DragTracker {
  press(event: Pick<MouseEvent, 'button' | 'target' | 'screenX' | 'screenY'>): boolean
  move(event: Pick<MouseEvent, 'buttons' | 'screenX' | 'screenY'>): boolean
  release(): void
}

// Decides when a press on the drag region has become a drag: `press` arms it (true when the press is on
// the region), `move` answers true once, for the first movement of at least the threshold with the
// primary button still held.
export function createDragTracker(threshold = DRAG_THRESHOLD_PX): DragTracker {
  let origin: { x: number; y: number } | null = null
  return {
    press(event) {
      origin = isDragPress(event) ? { x: event.screenX, y: event.screenY } : null
      return origin !== null
    },
    move(event) {
      if (!origin) return false
      if ((event.buttons & 1) === 0) {
        origin = null
        return false
      }
      if (Math.hypot(event.screenX - origin.x, event.screenY - origin.y) < threshold) return false
      origin = null
      return true
    },
    release() {
      origin = null
    },
  }
}
