// The permission guide: whether the keyboard listener may run (macOS Accessibility; on Linux an X11
// display that offers XInput 2.2), watched by `check_accessibility` every 1500 ms until it may, with the
// buttons that open the settings pane, reveal the application and check again.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { commandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import { isInsideShell } from '@/api/shell'
import { notify as shellNotify, type ToastType } from '@/lib/toast'

export const PERMISSION_POLL_MS = 1500

export type GuidePlatform = 'mac' | 'linux' | 'other'

// Decided from the web view's platform text: "MacIntel" on a Mac, "Linux x86_64" under WebKitGTK.
export function guidePlatform(platformText: string): GuidePlatform {
  const text = platformText.toUpperCase()
  if (text.includes('MAC')) return 'mac'
  if (text.includes('LINUX')) return 'linux'
  return 'other'
}

export interface PermissionGuideClient {
  checkAccessibility: () => Promise<boolean>
  getAppBundlePath: () => Promise<string>
  openPrivacyPanel: (panel: string) => Promise<void>
  revealAppInFinder: () => Promise<void>
}

export interface PermissionGuideOptions {
  client?: PermissionGuideClient
  notify?: (message: string, type?: ToastType) => void
  platform?: string
  insideShell?: () => boolean
  setInterval?: (callback: () => void, ms: number) => unknown
  clearInterval?: (handle: unknown) => void
  isHidden?: () => boolean
}

export function usePermissionGuide(options: PermissionGuideOptions = {}) {
  const client = options.client ?? commandClient
  const notify = options.notify ?? shellNotify
  const insideShell = options.insideShell ?? isInsideShell
  const startInterval = options.setInterval ?? ((cb: () => void, ms: number) => setInterval(cb, ms))
  const stopInterval = options.clearInterval ?? ((h: unknown) => clearInterval(h as ReturnType<typeof setInterval>))
  const isHidden = options.isHidden ?? (() => document.hidden)
  const { t } = useI18n()

  const platform: GuidePlatform = guidePlatform(options.platform ?? navigator.platform ?? '')
  const onMac = platform === 'mac'
  const onLinux = platform === 'linux'
  const supported = onMac || onLinux
  // The bridge is installed before the page runs, so this is decided once.
  const inShell = insideShell()

  const granted = ref(false)
  const checking = ref(false)
  const opening = ref(false)
  const revealing = ref(false)
  const pathLoading = ref(false)
  const appPath = ref('')

  // The commands fail with plain texts; the toast shows that text itself.
  const failureText = (error: unknown) =>
    (error === undefined || error === null ? '' : normalizeCommandError(error).message) || t('common.error')
  const active = () => supported && insideShell()

  let poll: unknown = null
  let unmounted = false
  const stopPoll = () => {
    if (poll !== null) stopInterval(poll)
    poll = null
  }

  const check = async (announce: boolean) => {
    // A tick that meets a running check is skipped.
    if (!active() || checking.value) return
    checking.value = true
    try {
      granted.value = Boolean(await client.checkAccessibility())
      if (granted.value) stopPoll()
      if (announce) {
        const key = onLinux
          ? granted.value ? 'permissions.linux.checkReady' : 'permissions.linux.checkPending'
          : granted.value ? 'permissions.check.authorized' : 'permissions.check.pending'
        notify(t(key), 'info')
      }
    } catch (error) {
      if (announce) notify(failureText(error), 'error')
    } finally {
      checking.value = false
    }
  }

  // A hidden guide on Linux does not poll: every check writes a log line, and nobody is looking.
  const tick = () => {
    if (onLinux && isHidden()) return
    void check(false)
  }

  const startPoll = () => {
    if (poll !== null || granted.value || !active() || unmounted) return
    poll = startInterval(tick, PERMISSION_POLL_MS)
  }

  const readPath = async () => {
    if (!active()) return
    pathLoading.value = true
    try {
      appPath.value = String((await client.getAppBundlePath()) ?? '')
    } catch (error) {
      notify(failureText(error), 'error')
    } finally {
      pathLoading.value = false
    }
  }

  const openSettings = async () => {
    if (!onMac || !insideShell() || opening.value) return
    opening.value = true
    try {
      await client.openPrivacyPanel('accessibility')
      notify(t('permissions.openedSettings'), 'info')
      startPoll()
    } catch (error) {
      notify(failureText(error), 'error')
    } finally {
      opening.value = false
    }
  }

  const reveal = async () => {
    if (!active() || revealing.value) return
    revealing.value = true
    try {
      await client.revealAppInFinder()
      notify(t(onLinux ? 'permissions.linux.folderOpened' : 'permissions.revealSuccess'), 'info')
    } catch (error) {
      notify(failureText(error), 'error')
    } finally {
      revealing.value = false
    }
  }

  const recheck = () => check(true)

  const onVisibility = () => {
    // Shown again while the poll waits: look at once instead of on the next tick.
    if (onLinux && !isHidden() && poll !== null) void check(false)
  }

  onMounted(() => {
    if (!active()) return
    document.addEventListener('visibilitychange', onVisibility)
    void Promise.allSettled([check(false), readPath()]).then(startPoll)
  })

  onBeforeUnmount(() => {
    unmounted = true
    stopPoll()
    document.removeEventListener('visibilitychange', onVisibility)
  })

  return {
    platform,
    onMac,
    onLinux,
    supported,
    inShell,
    granted,
    checking,
    opening,
    revealing,
    pathLoading,
    appPath,
    openSettings,
    reveal,
    recheck,
  }
}
