// Runs a refresh whenever this window is shown again: at mount when the document is visible, at every
// focus of this window and at every return to visibility. Only inside the shell, where the commands work.
import { onBeforeUnmount, onMounted } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { createLazyListener } from '@/api/lazyListener'
import type { BridgeEvent } from '@/api/bridge'
import { isInsideShell } from '@/api/shell'

export interface RefreshOnShowOptions {
  // The shell reports the focus of every window to every page; only this window's own counts.
  windowLabel: string
  client?: Pick<CommandClient, 'listenWindowFocus'>
  insideShell?: () => boolean
}

export function useRefreshOnShow(run: () => unknown, options: RefreshOnShowOptions) {
  const client = options.client ?? commandClient
  const insideShell = options.insideShell ?? isInsideShell
  let active = false

  const handler = () => {
    if (active && document.visibilityState !== 'hidden') void run()
  }
  const shellFocus = createLazyListener(client.listenWindowFocus, (event: BridgeEvent) => {
    if (event?.windowLabel === options.windowLabel) handler()
  })

  onMounted(() => {
    if (!insideShell()) return
    active = true
    window.addEventListener('focus', handler)
    document.addEventListener('visibilitychange', handler)
    shellFocus.install().catch((error) => console.error('Failed to listen for window focus:', error))
    handler()
  })

  onBeforeUnmount(() => {
    active = false
    window.removeEventListener('focus', handler)
    document.removeEventListener('visibilitychange', handler)
    shellFocus.dispose()
  })
}
