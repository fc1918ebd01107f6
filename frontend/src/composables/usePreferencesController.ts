// The preferences logic of the settings window: one read per page life (retried by the view), saves that
// run one after another in call order, and only the newest save reports its outcome.
import { computed, ref, type Ref } from 'vue'
import { commandClient } from '@/api/commandClient'
import { isInsideShell } from '@/api/shell'
import type { AppPreferences } from '@/api/types'
import { describeError as describe } from '@/lib/bracketError'
import { notify as toast, type ToastType } from '@/lib/toast'

export const defaultPreferences: Readonly<AppPreferences> = Object.freeze({
  theme: 'dark',
  primary_target: 'zh-CN',
  secondary_target: 'en',
  locale: 'zh-CN',
  hotkey_double_copy: true,
  hotkey_alt_space: true,
})

export interface PreferencesControllerOptions {
  client?: Pick<typeof commandClient, 'getAppPreferences' | 'saveAppPreferences'>
  runtimeAvailable?: () => boolean
  notify?: (message: string, type?: ToastType) => void
  describeError?: (error: unknown) => string
  apply: (preferences: AppPreferences) => void
  messages: { notInRuntime: () => string; saveFailed: (description: string) => string }
}

export interface PreferencesController {
  preferences: Ref<AppPreferences>
  isLoading: Ref<boolean>
  isSaving: Readonly<Ref<boolean>>
  loadError: Ref<string>
  // True once a read inside the shell has succeeded; saves are refused before that, so untouched fields
  // are never saved as defaults over the stored ones.
  hasLoaded: Ref<boolean>
  load: () => Promise<boolean>
  patchAndSave: (patch: Partial<AppPreferences>, successText: string) => Promise<boolean>
  replaceAndSave: (record: AppPreferences, successText: string) => Promise<boolean>
  dispose: () => void
}

export function usePreferencesController(options: PreferencesControllerOptions): PreferencesController {
  const client = options.client ?? commandClient
  const runtimeAvailable = options.runtimeAvailable ?? isInsideShell
  const notify = options.notify ?? toast
  const describeError = options.describeError ?? describe
  const { apply, messages } = options

  const preferences = ref<AppPreferences>({ ...defaultPreferences })
  const isLoading = ref(false)
  const pendingSaves = ref(0)
  const loadError = ref('')
  const hasLoaded = ref(false)
  let disposed = false
  let readNumber = 0
  let saveNumber = 0
  let queue: Promise<unknown> = Promise.resolve()

  const makeCurrent = (record: AppPreferences) => {
    if (disposed) return
    preferences.value = { ...record }
    apply({ ...record })
  }

  const load = async (): Promise<boolean> => {
    if (!runtimeAvailable()) return false
    const mine = ++readNumber
    isLoading.value = true
    loadError.value = ''
    try {
      const record = await client.getAppPreferences()
      if (disposed || mine !== readNumber) return false
      makeCurrent(record)
      hasLoaded.value = true
      return true
    } catch (error) {
      if (!disposed && mine === readNumber) loadError.value = describeError(error)
      return false
    } finally {
      if (mine === readNumber || disposed) isLoading.value = false
    }
  }

  const replaceAndSave = async (record: AppPreferences, successText: string): Promise<boolean> => {
    const inside = runtimeAvailable()
    if (inside && !hasLoaded.value) return false
    const sent = { ...record }
    makeCurrent(sent)
    if (!inside) {
      notify(messages.notInRuntime(), 'error')
      return false
    }
    const mine = ++saveNumber
    pendingSaves.value += 1
    const isNewest = () => !disposed && mine === saveNumber
    const run = async (): Promise<boolean> => {
      try {
        await client.saveAppPreferences({ ...sent })
        if (isNewest()) notify(successText, 'info')
        return true
      } catch (error) {
        if (isNewest()) {
          try {
            const stored = await client.getAppPreferences()
            if (isNewest()) makeCurrent(stored)
          } catch {
            // The save's own failure is what the user needs to hear about.
          }
          if (isNewest()) notify(messages.saveFailed(describeError(error)), 'error')
        }
        return false
      } finally {
        pendingSaves.value -= 1
      }
    }
    const result = queue.then(run, run)
    queue = result
    return result
  }

  const patchAndSave = (patch: Partial<AppPreferences>, successText: string) =>
    replaceAndSave({ ...preferences.value, ...patch }, successText)

  const dispose = () => {
    disposed = true
    readNumber += 1
  }

  return {
    preferences,
    isLoading,
    isSaving: computed(() => pendingSaves.value > 0),
    loadError,
    hasLoaded,
    load,
    patchAndSave,
    replaceAndSave,
    dispose,
  }
}
