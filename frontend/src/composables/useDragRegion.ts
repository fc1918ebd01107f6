// Installs the drag-region helper on the document for the life of the calling component.
import { onBeforeUnmount, onMounted } from 'vue'
import { startDragging as shellStartDragging } from '@/api/bridge'
import { createDragTracker } from '@/lib/dragRegion'

export function useDragRegion(options: { startDragging?: () => Promise<unknown> } = {}) {
  const startDragging = options.startDragging ?? shellStartDragging
  const tracker = createDragTracker()
  const onPress = (event: MouseEvent) => {
    // Keeps the press from selecting text or starting the page's own drag of an image.
    if (tracker.press(event)) event.preventDefault()
  }
  const onMove = (event: MouseEvent) => {
    if (tracker.move(event)) startDragging().catch((error) => console.error('Failed to start dragging the window:', error))
  }
  const onRelease = () => tracker.release()
  onMounted(() => {
    document.addEventListener('mousedown', onPress)
    document.addEventListener('mousemove', onMove)
    document.addEventListener('mouseup', onRelease)
  })
  onBeforeUnmount(() => {
    document.removeEventListener('mousedown', onPress)
    document.removeEventListener('mousemove', onMove)
    document.removeEventListener('mouseup', onRelease)
  })
}
