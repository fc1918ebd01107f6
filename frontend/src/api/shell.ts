import { bridgePresent } from './bridge'

// True when the page runs inside the desktop shell; every command fails outside it.
export function isInsideShell(): boolean {
  return bridgePresent()
}
