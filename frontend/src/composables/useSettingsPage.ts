// The settings window's own logic: the preferences controller wired to the page (apply step, messages),
// the read and its retries (a one-shot timer, this window's focus, visibility), the load trigger of the
// provider sections, the load-error dialog, the active tab and the general tab's changes.
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import { commandClient } from '@/api/commandClient'
import type { Unlisten } from '@/api/bridge'
import { isInsideShell, ownWindowLabel } from '@/api/shell'
import type { AppPreferences } from '@/api/types'
import { catalogues } from '@/i18n'
import { describeError } from '@/lib/bracketError'
import { storeLocale } from '@/lib/locale'
import { readActiveTab, storeActiveTab, type SettingsTab } from '@/lib/providerSettings'
import { notify as toast, type ToastType } from '@/lib/toast'
import { useSettingsStore } from '@/stores/settings'
import { defaultPreferences, usePreferencesController } from './usePreferencesController'

type Translate = (key: string, values?: Record<string, unknown>) => string

export interface SettingsPageOptions {
  client?: typeof commandClient
  runtimeAvailable?: () => boolean
  notify?: (message: string, type?: ToastType) => void
  t?: Translate
  // The web view's platform text; the permission guide exists only on a Mac.
  platform?: string
  ownLabel?: () => string | null
  apply?: (preferences: AppPreferences) => void
  storage?: Parameters<typeof readActiveTab>[0]
  setTimer?: (run: () => void, ms: number) => unknown
  clearTimer?: (timer: unknown) => void
}

// Puts a record on the page: store, interface language (catalogues and "app-locale") and theme class.
export function applySettingsRecord(p: AppPreferences): void {
  const store = useSettingsStore()
  store.setTheme(p.theme === 'light' ? 'light' : 'dark')
  store.setPrimaryTarget(p.primary_target)
  store.setSecondaryTarget(p.secondary_target)
  const locale = p.locale === 'en' ? 'en' : 'zh-CN'
  store.setLocale(locale)
  ;(catalogues().global.locale as unknown as { value: string }).value = locale
  storeLocale(locale)
  document.documentElement.classList.toggle('dark', p.theme !== 'light')
}

export const RETRY_DELAY_MS = 100

export function useSettingsPage(options: SettingsPageOptions = {}) {
  const client = options.client ?? commandClient
  const runtimeAvailable = options.runtimeAvailable ?? isInsideShell
  const notify = options.notify ?? toast
  const t: Translate = options.t ?? ((key, values) => catalogues().global.t(key, values ?? {}))
  const ownLabel = options.ownLabel ?? ownWindowLabel
  const setTimer = options.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms))
  const clearTimer = options.clearTimer ?? ((timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>))
  const isMac = (options.platform ?? (typeof navigator === 'undefined' ? '' : navigator.platform)).toUpperCase().includes('MAC')

  const controller = usePreferencesController({
    client,
    runtimeAvailable,
    notify,
    apply: options.apply ?? applySettingsRecord,
    messages: {
      notInRuntime: () => t('settings.notInDesktopApp'),
      saveFailed: (description) => `${t('settings.saveFailed')}：${description}`,
    },
  })

  const loadTrigger = ref(0)
  const loaded = ref(false)
  const reading = ref(false)
  const dialog = ref({ open: false, message: '' })
  const activeTab = ref<SettingsTab>(readActiveTab(options.storage))
  watch(activeTab, (tab) => storeActiveTab(tab, options.storage))

  // Inside the shell nothing can be changed before the stored record is on the page.
  const editable = computed(() => !runtimeAvailable() || controller.hasLoaded.value)

  const read = async (): Promise<void> => {
    reading.value = true
    try {
      if (await controller.load()) {
        loadTrigger.value += 1
        loaded.value = true
      } else if (controller.loadError.value) {
        dialog.value = { open: true, message: controller.loadError.value }
      }
    } finally {
      reading.value = false
    }
  }

  const retry = () => {
    if (loaded.value || reading.value) return
    void read()
  }

  // Whether the desktop owns Alt+Space (the program then ignores it); read with the page and again each
  // time this window gains the focus, as the user may have freed the key meanwhile.
  const altSpaceTaken = ref(false)
  const readSummonKey = async (): Promise<void> => {
    if (!runtimeAvailable()) return
    try {
      altSpaceTaken.value = (await client.getAppInfo()).alt_space_held === false
    } catch {
      // The line stays as it was.
    }
  }
  const onOwnFocus = () => {
    retry()
    void readSummonKey()
  }

  const retryFromDialog = () => {
    dialog.value = { ...dialog.value, open: false }
    void read()
  }

  const showLoadError = (message: string) => {
    dialog.value = { open: true, message }
  }

  const change = (patch: Partial<AppPreferences>, successKey: string) =>
    controller.patchAndSave(patch, t(successKey))

  const setLocale = (code: string) =>
    change({ locale: code === 'en' ? 'en' : 'zh-CN' }, 'settings.interfaceLanguage.saved')
  const setTheme = (theme: 'light' | 'dark') => change({ theme }, 'settings.saved')
  const setPrimaryTarget = (code: string) => change({ primary_target: code }, 'settings.saved')
  const setSecondaryTarget = (code: string) => change({ secondary_target: code }, 'settings.saved')
  const setDoubleCopy = (on: boolean) => change({ hotkey_double_copy: on }, 'settings.hotkey.configSaved')
  const setAltSpace = async (on: boolean) => {
    await change({ hotkey_alt_space: on }, 'settings.hotkey.configSaved')
    await readSummonKey()
  }
  const reset = () => controller.replaceAndSave({ ...defaultPreferences }, t('settings.basic.defaultsRestored'))

  const openPermissions = async () => {
    if (!runtimeAvailable()) return notify(t('settings.notInDesktopApp'), 'error')
    try {
      await client.showPermissionsWindow()
    } catch (error) {
      notify(`${t('settings.permissions.openFailed')}：${describeError(error)}`, 'error')
    }
  }

  let timer: unknown = null
  let unlistenShellFocus: Unlisten | null = null
  let unmounted = false
  const onDomFocus = () => onOwnFocus()
  const onVisibility = () => {
    if (document.visibilityState === 'visible') retry()
  }

  onMounted(() => {
    window.addEventListener('focus', onDomFocus)
    document.addEventListener('visibilitychange', onVisibility)
    timer = setTimer(() => {
      timer = null
      retry()
    }, RETRY_DELAY_MS)
    void readSummonKey()
    if (runtimeAvailable()) {
      // The shell announces every window's focus to every page; only this window's own counts here.
      client
        .listenWindowFocus((event) => {
          const label = ownLabel()
          if (label && event.windowLabel === label) onOwnFocus()
        })
        .then(
          (unlisten) => {
            if (unmounted) unlisten()
            else unlistenShellFocus = unlisten
          },
          (error: unknown) => console.error('Failed to listen for window focus:', error),
        )
    }
  })

  onBeforeUnmount(() => {
    unmounted = true
    controller.dispose()
    if (timer !== null) clearTimer(timer)
    timer = null
    window.removeEventListener('focus', onDomFocus)
    document.removeEventListener('visibilitychange', onVisibility)
    unlistenShellFocus?.()
    unlistenShellFocus = null
  })

  return {
    preferences: controller.preferences,
    isLoading: controller.isLoading,
    isSaving: controller.isSaving,
    editable,
    isMac,
    altSpaceTaken,
    loadTrigger,
    loaded,
    dialog,
    activeTab,
    retryFromDialog,
    showLoadError,
    setLocale,
    setTheme,
    setPrimaryTarget,
    setSecondaryTarget,
    setDoubleCopy,
    setAltSpace,
    reset,
    openPermissions,
  }
}
