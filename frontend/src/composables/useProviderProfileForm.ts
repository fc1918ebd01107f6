// The part the translation and speech tabs of the settings window have in common: the profiles as tabs, the
// form of the chosen one, and its save, enable, key, model fetch and connection test. Each tab passes its
// own commands, checks and catalogue group.
import { computed, ref, watch, type Ref } from 'vue'
import type { ApiTestResponse } from '@/api/types'
import { describeError } from '@/lib/bracketError'
import { baseUrlFromInput, keyChangePending, type ProviderConfigForm } from '@/lib/providerSettings'
import { failureRecord, withDescription, type TaggedResult, type Translate } from './settingsSectionShared'

interface FormEntry {
  name: string
  display_name: string
  config: ProviderConfigForm
}

// The form of a profile as read: enabled as stored, no key typed and none to clear.
export const formFromProfile = (profile: {
  active: boolean
  model: string
  base_url?: string | null
}): ProviderConfigForm => ({
  enabled: profile.active,
  api_key: '',
  model: profile.model,
  base_url: profile.base_url ?? null,
  clear_api_key: false,
})

export interface ProviderProfileFormOptions<Profile, Entry extends FormEntry> {
  inside: () => boolean
  notify: (message: string, type?: 'info' | 'error') => void
  t: Translate
  onLoadError: (description: string) => void
  /** Catalogue group of the tab's texts, such as "settings.providerConfig". */
  group: string
  initialName: string
  list: () => Promise<Profile[]>
  toEntry: (profile: Profile) => Entry
  enableProblem: (entry: Entry) => string | null
  update: (entry: Entry) => Promise<unknown>
  listModels: (name: string) => Promise<{ models: string[] }>
  test: (name: string, model: string) => Promise<ApiTestResponse>
  modelOptions: (entry: Entry, fetched: string[] | undefined) => string[]
  /** The toast of a failed save; the group's "saveFailed" with the description unless given. */
  saveFailedMessage?: (error: unknown) => string
  /** Whether that toast waits for the list to be read again. */
  saveFailureAfterReload?: boolean
}

export function useProviderProfileForm<Profile, Entry extends FormEntry>(
  options: ProviderProfileFormOptions<Profile, Entry>,
) {
  const { inside, notify, t, onLoadError, group } = options
  const saveFailedMessage =
    options.saveFailedMessage ?? ((error: unknown) => withDescription(t(`${group}.saveFailed`), error))

  const entries = ref([]) as Ref<Entry[]>
  const selectedName = ref(options.initialName)
  const current = computed(() => entries.value.find((e) => e.name === selectedName.value) ?? null)
  const saving = ref(false)
  const testing = ref(false)
  const fetchingName = ref<string | null>(null)
  const fetchedModels = ref<Record<string, string[]>>({})
  const taggedResult = ref<TaggedResult | null>(null)
  const testResult = computed(() =>
    taggedResult.value && taggedResult.value.name === selectedName.value ? taggedResult.value.result : null,
  )
  const modelOptions = computed(() => {
    const entry = current.value
    if (!entry) return []
    return options.modelOptions(entry, fetchedModels.value[entry.name])
  })

  watch(selectedName, () => {
    taggedResult.value = null
  })

  const loadList = async (): Promise<boolean> => {
    if (!inside()) return false
    try {
      const profiles = await options.list()
      entries.value = profiles.map(options.toEntry)
      if (entries.value.length > 0 && !entries.value.some((e) => e.name === selectedName.value))
        selectedName.value = entries.value[0].name
      return true
    } catch (error) {
      onLoadError(describeError(error))
      return false
    }
  }

  const passesEnableCheck = (entry: Entry): boolean => {
    const problem = options.enableProblem(entry)
    if (problem) notify(t(problem), 'error')
    return !problem
  }

  const save = async (withToast: boolean): Promise<boolean> => {
    const entry = current.value
    if (saving.value || !inside() || !entry) return false
    if (entry.config.enabled && !passesEnableCheck(entry)) return false
    saving.value = true
    const { name, display_name: display } = entry
    try {
      await options.update(entry)
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      await loadList()
      selectedName.value = name
      if (withToast) notify(t(`${group}.configSaved`, { provider: display }), 'info')
      return true
    } catch (error) {
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      if (!options.saveFailureAfterReload) notify(saveFailedMessage(error), 'error')
      await loadList()
      selectedName.value = name
      if (options.saveFailureAfterReload) notify(saveFailedMessage(error), 'error')
      return false
    } finally {
      saving.value = false
    }
  }

  const setEnabled = async (on: boolean): Promise<void> => {
    const entry = current.value
    if (saving.value || !entry) return
    if (on) {
      if (!passesEnableCheck(entry)) return
      for (const other of entries.value) other.config.enabled = other === entry
    } else {
      entry.config.enabled = false
    }
    await save(true)
  }

  const setBaseUrl = (text: string) => {
    if (current.value) current.value.config.base_url = baseUrlFromInput(text)
  }

  const toggleClearKey = () => {
    if (current.value) current.value.config.clear_api_key = !current.value.config.clear_api_key
  }

  const fetchModels = async (): Promise<void> => {
    const entry = current.value
    if (!inside() || !entry || fetchingName.value !== null) return
    const { name, display_name: display } = entry
    fetchingName.value = name
    try {
      if (!(await save(false))) return
      try {
        const { models } = await options.listModels(name)
        fetchedModels.value = { ...fetchedModels.value, [name]: models }
        if (models.length > 0)
          notify(t(`${group}.fetchModelsSuccess`, { count: models.length, provider: display }), 'info')
        else notify(t(`${group}.fetchModelsEmpty`, { provider: display }), 'error')
      } catch (error) {
        notify(withDescription(t(`${group}.fetchModelsFailed`), error), 'error')
      }
    } finally {
      fetchingName.value = null
    }
  }

  const testConnection = async (): Promise<void> => {
    const entry = current.value
    if (!inside() || !entry || testing.value) return
    const { name, display_name: display } = entry
    const model = entry.config.model
    testing.value = true
    taggedResult.value = null
    try {
      if (keyChangePending(entry.config) && !(await save(true))) return
      try {
        const result = await options.test(name, model.trim())
        taggedResult.value = { name, result }
        const key = result.success ? 'connectionSuccess' : 'connectionFailed'
        notify(`${display} ${t(`${group}.${key}`)}`, result.success ? 'info' : 'error')
      } catch (error) {
        taggedResult.value = { name, result: failureRecord(error, name, model) }
        notify(withDescription(t(`${group}.testFailed`), error), 'error')
      }
    } finally {
      testing.value = false
    }
  }

  return {
    entries,
    selectedName,
    current,
    saving,
    testing,
    fetchingName,
    fetchedModels,
    testResult,
    modelOptions,
    loadList,
    save,
    setEnabled,
    setBaseUrl,
    toggleClearKey,
    fetchModels,
    testConnection,
  }
}
