// The speech tab of the settings window: the speech profiles as tabs and the form of the chosen one, with
// save, enable, key, model fetch and connection test. No creating, deleting or benchmarking here.
import { computed, ref, watch } from 'vue'
import type { SpeechProviderProfile } from '@/api/types'
import { describeError } from '@/lib/bracketError'
import {
  baseUrlFromInput,
  keyChangePending,
  mergeModelOptions,
  speechEnableProblem,
  speechProviderUpdate,
  type SpeechConfigForm,
} from '@/lib/providerSettings'
import { failureRecord, sectionDefaults, withDescription, type SectionOptions, type TaggedResult } from './settingsSectionShared'

export interface SpeechEntry extends SpeechProviderProfile {
  name: string
  config: SpeechConfigForm
}

const toEntry = (profile: SpeechProviderProfile): SpeechEntry => ({
  ...profile,
  name: profile.id,
  config: {
    enabled: profile.active,
    api_key: '',
    model: profile.model,
    base_url: profile.base_url ?? null,
    voice: profile.voice,
    audio_format: profile.audio_format,
    clear_api_key: false,
  },
})

export function useSpeechProviderSettings(options: SectionOptions = {}) {
  const { client, inside, notify, t, onLoadError } = sectionDefaults(options)

  const entries = ref<SpeechEntry[]>([])
  const selectedName = ref('xiaomi')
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
    return mergeModelOptions(fetchedModels.value[entry.name], [entry.default_model, entry.config.model])
  })

  watch(selectedName, () => {
    taggedResult.value = null
  })

  const loadList = async (): Promise<boolean> => {
    if (!inside()) return false
    try {
      const profiles = await client.listSpeechProviderProfiles()
      entries.value = profiles.map(toEntry)
      if (entries.value.length > 0 && !entries.value.some((e) => e.name === selectedName.value))
        selectedName.value = entries.value[0].name
      return true
    } catch (error) {
      onLoadError(describeError(error))
      return false
    }
  }

  const passesEnableCheck = (entry: SpeechEntry): boolean => {
    const problem = speechEnableProblem(entry.config, { ...entry, default_base_url: entry.default_base_url ?? null })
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
      await client.updateSpeechProviderProfile(speechProviderUpdate(name, entry.config))
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      await loadList()
      selectedName.value = name
      if (withToast) notify(t('settings.speechConfig.configSaved', { provider: display }), 'info')
      return true
    } catch (error) {
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      notify(withDescription(t('settings.speechConfig.saveFailed'), error), 'error')
      await loadList()
      selectedName.value = name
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
        const { models } = await client.listSpeechProviderModels(name)
        fetchedModels.value = { ...fetchedModels.value, [name]: models }
        if (models.length > 0)
          notify(t('settings.speechConfig.fetchModelsSuccess', { count: models.length, provider: display }), 'info')
        else notify(t('settings.speechConfig.fetchModelsEmpty', { provider: display }), 'error')
      } catch (error) {
        notify(withDescription(t('settings.speechConfig.fetchModelsFailed'), error), 'error')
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
        const result = await client.testSpeechProviderProfile(name, model.trim())
        taggedResult.value = { name, result }
        const key = result.success ? 'connectionSuccess' : 'connectionFailed'
        notify(`${display} ${t(`settings.speechConfig.${key}`)}`, result.success ? 'info' : 'error')
      } catch (error) {
        taggedResult.value = { name, result: failureRecord(error, name, model) }
        notify(withDescription(t('settings.speechConfig.testFailed'), error), 'error')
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

export type SpeechProviderSettings = ReturnType<typeof useSpeechProviderSettings>
