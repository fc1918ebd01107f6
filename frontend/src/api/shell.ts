import { bridgePresent, bridgeWindowLabel } from './bridge'

// True when the page runs inside the desktop shell; every command fails outside it.
export function isInsideShell(): boolean {
  return bridgePresent()
}

// The label of this page's window as the shell announced it; null outside the shell.
export function ownWindowLabel(): string | null {
  return bridgeWindowLabel()
}
