// The about window: the version and developer-mode flag, seven clicks on the version to turn developer
// mode on, and the update: check, download and install with progress, then a restart 1000 ms later.
import { onBeforeUnmount, onMounted, reactive, ref, shallowRef } from 'vue'
import { useI18n } from 'vue-i18n'
import { commandClient } from '@/api/commandClient'
import { checkForUpdate, downloadAndInstallUpdate, restartApp, type UpdateInfo, type UpdateProgress } from '@/api/bridge'
import { normalizeCommandError } from '@/api/errors'
import { isInsideShell } from '@/api/shell'
import type { AppInfo } from '@/api/types'
import { applyProgress, emptyTally } from '@/lib/updateProgress'
import { notify as shellNotify, type ToastType } from '@/lib/toast'

export const DEV_MODE_CLICKS = 7
export const RESTART_DELAY_MS = 1000
export const CONTENT_LOADED_DELAY_MS = 100

export interface UpdaterService {
  check: () => Promise<UpdateInfo | null>
  downloadAndInstall: (update: UpdateInfo, onProgress: (report: UpdateProgress) => void) => Promise<void>
  restart: () => Promise<void>
}

export interface AboutWindowOptions {
  client?: { getAppInfo: () => Promise<AppInfo>; enableDevMode: () => Promise<void> }
  updater?: UpdaterService
  notify?: (message: string, type?: ToastType) => void
  insideShell?: () => boolean
  setTimer?: (callback: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
}

export interface UpdateState {
  checking: boolean
  checked: boolean
  available: boolean
  downloading: boolean
  version: string
  notes: string
  progress: number
  error: string
}

const defaultUpdater: UpdaterService = {
  check: checkForUpdate,
  downloadAndInstall: downloadAndInstallUpdate,
  restart: restartApp,
}

export function useAboutWindow(options: AboutWindowOptions = {}) {
  const client = options.client ?? commandClient
  const updater = options.updater ?? defaultUpdater
  const notify = options.notify ?? shellNotify
  const insideShell = options.insideShell ?? isInsideShell
  const setTimer = options.setTimer ?? ((cb: () => void, ms: number) => setTimeout(cb, ms))
  const clearTimer = options.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>))
  const { t } = useI18n()
  // Updater and restart failures arrive as plain text; the action's own text stands in for an empty one,
  // so the error line is never blank.
  const failureText = (error: unknown, fallback: string) =>
    error === undefined || error === null ? fallback : normalizeCommandError(error).message || fallback

  const version = ref('')
  const devMode = ref(false)
  const loading = ref(false)
  const loadDialogOpen = ref(false)
  const loadError = ref('')
  let clicks = 0

  const update = reactive<UpdateState>({
    checking: false,
    checked: false,
    available: false,
    downloading: false,
    version: '',
    notes: '',
    progress: 0,
    error: '',
  })
  const pending = shallowRef<UpdateInfo | null>(null)

  const readInfo = async () => {
    if (!insideShell()) return
    loading.value = true
    try {
      const info = await client.getAppInfo()
      version.value = String(info?.version ?? '')
      devMode.value = Boolean(info?.dev_mode)
    } catch (error) {
      loadError.value = '获取应用信息失败: ' + normalizeCommandError(error).message
      loadDialogOpen.value = true
    } finally {
      loading.value = false
    }
  }

  const retryRead = () => {
    loadDialogOpen.value = false
    void readInfo()
  }

  const clickVersion = async () => {
    if (devMode.value) return
    clicks += 1
    if (clicks < DEV_MODE_CLICKS) return
    clicks = 0
    try {
      await client.enableDevMode()
      devMode.value = true
      notify(t('about.devModeUnlocked'), 'info')
    } catch (error) {
      console.error('启用开发者模式失败', error)
    }
  }

  const checkForUpdates = async () => {
    if (update.checking) return
    update.checking = true
    update.checked = false
    update.available = false
    update.error = ''
    update.version = ''
    update.notes = ''
    pending.value = null
    try {
      const found = await updater.check()
      update.checked = true
      if (found) {
        update.available = true
        update.version = String(found.version ?? '')
        update.notes = typeof found.body === 'string' ? found.body : ''
        pending.value = found
        notify(t('about.update.foundUpdate', { version: update.version }), 'info')
      } else {
        notify(t('about.update.upToDate'), 'info')
      }
    } catch (error) {
      console.error('检查更新失败', error)
      update.error = failureText(error, t('about.update.checkFailed'))
      notify(t('about.update.checkFailed'), 'error')
    } finally {
      update.checking = false
    }
  }

  let restartTimer: unknown = null
  let disposed = false

  const restart = async () => {
    restartTimer = null
    try {
      await updater.restart()
    } catch (error) {
      console.error('重启失败', error)
      const message = failureText(error, t('common.error'))
      update.error = message
      notify(`${t('common.error')}: ${message}`, 'error')
    }
  }

  const installUpdate = async () => {
    const target = pending.value
    if (!target || update.downloading) return
    update.downloading = true
    update.progress = 0
    update.error = ''
    let tally = emptyTally()
    try {
      await updater.downloadAndInstall(target, (report) => {
        tally = applyProgress(tally, report)
        if (report?.event === 'Started') console.info('开始下载，总大小: ' + tally.total + ' 字节')
        if (report?.event === 'Finished') console.info('下载完成')
        update.progress = tally.progress
      })
      notify(t('about.update.installSuccess'), 'info')
      if (!disposed) restartTimer = setTimer(() => void restart(), RESTART_DELAY_MS)
    } catch (error) {
      console.error('下载更新失败', error)
      update.error = failureText(error, t('about.update.downloadFailed'))
      notify(t('about.update.downloadFailed'), 'error')
    } finally {
      update.downloading = false
    }
  }

  // The first of focus, visibility or a late content-loaded event starts the one read of this mount; a
  // document already visible at mount starts it at once (a window shown before the page mounted would
  // otherwise wait for a later focus).
  let readStarted = false
  const removers: Array<() => void> = []
  const contentTimers = new Set<unknown>()
  const startFirstRead = () => {
    if (readStarted) return
    readStarted = true
    void readInfo()
  }
  const on = (target: EventTarget, type: string, handler: () => void) => {
    target.addEventListener(type, handler)
    removers.push(() => target.removeEventListener(type, handler))
  }

  onMounted(() => {
    on(window, 'focus', startFirstRead)
    on(document, 'visibilitychange', () => {
      if (!document.hidden) startFirstRead()
    })
    on(document, 'DOMContentLoaded', () => {
      const handle = setTimer(() => {
        contentTimers.delete(handle)
        startFirstRead()
      }, CONTENT_LOADED_DELAY_MS)
      contentTimers.add(handle)
    })
    if (!document.hidden) startFirstRead()
  })

  onBeforeUnmount(() => {
    disposed = true
    removers.splice(0).forEach((remove) => remove())
    contentTimers.forEach((handle) => clearTimer(handle))
    contentTimers.clear()
    if (restartTimer !== null) clearTimer(restartTimer)
    restartTimer = null
  })

  return {
    version,
    devMode,
    loading,
    loadDialogOpen,
    loadError,
    update,
    readInfo,
    retryRead,
    clickVersion,
    checkForUpdates,
    installUpdate,
  }
}
