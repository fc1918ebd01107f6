// Installs the drag-region helper on the document for the life of the calling component.
import { onBeforeUnmount, onMounted } from 'vue'
import { startDragging as shellStartDragging } from '@/api/bridge'
import { isDragPress } from '@/lib/dragRegion'

export function useDragRegion(options: { startDragging?: () => Promise<unknown> } = {}) {
  const startDragging = options.startDragging ?? shellStartDragging
  const onPress = (event: MouseEvent) => {
    if (!isDragPress(event)) return
    // Keeps the press from selecting text while the window moves.
    event.preventDefault()
    startDragging().catch((error) => console.error('Failed to start dragging the window:', error))
  }
  onMounted(() => document.addEventListener('mousedown', onPress))
  onBeforeUnmount(() => document.removeEventListener('mousedown', onPress))
}
