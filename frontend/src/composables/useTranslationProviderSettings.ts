// The translation tab of the settings window: the profiles as tabs, the form of the chosen one, and its
// save, enable, key, model fetch, connection test, benchmark, create and delete operations.
import { computed, ref, watch } from 'vue'
import type { ApiTestResponse, ProviderProfile } from '@/api/types'
import { describeError, errorCode } from '@/lib/bracketError'
import {
  baseUrlFromInput,
  cachedBenchmarkModels,
  distinctModels,
  keyChangePending,
  mergeModelOptions,
  providerEnableProblem,
  providerUpdate,
  storeBenchmarkModels,
  type ProviderConfigForm,
} from '@/lib/providerSettings'
import { failureRecord, sectionDefaults, withDescription, type SectionOptions, type TaggedResult } from './settingsSectionShared'

export interface ProviderEntry extends ProviderProfile {
  name: string
  config: ProviderConfigForm
}

export interface TranslationSectionOptions extends SectionOptions {
  confirm?: (message: string) => boolean
  storage?: Parameters<typeof cachedBenchmarkModels>[1]
}

const toEntry = (profile: ProviderProfile): ProviderEntry => ({
  ...profile,
  name: profile.id,
  config: {
    enabled: profile.active,
    api_key: '',
    model: profile.model,
    base_url: profile.base_url ?? null,
    clear_api_key: false,
  },
})

export function useTranslationProviderSettings(options: TranslationSectionOptions = {}) {
  const { client, inside, notify, t, onLoadError } = sectionDefaults(options)
  const confirm = options.confirm ?? ((message: string) => window.confirm(message))
  const storage = options.storage

  const entries = ref<ProviderEntry[]>([])
  const selectedName = ref('zhipu')
  const current = computed(() => entries.value.find((e) => e.name === selectedName.value) ?? null)
  const saving = ref(false)
  const testing = ref(false)
  const fetchingName = ref<string | null>(null)
  const fetchedModels = ref<Record<string, string[]>>({})
  const taggedResult = ref<TaggedResult | null>(null)
  const testResult = computed(() =>
    taggedResult.value && taggedResult.value.name === selectedName.value ? taggedResult.value.result : null,
  )

  const benchmarkOpen = ref(false)
  const benchmarkName = ref<string | null>(null)
  const benchmarkRows = ref<string[]>([''])
  const benchmarkRunning = ref(false)
  const benchmarkResults = ref<ApiTestResponse[]>([])
  let benchmarkRun = 0

  const createOpen = ref(false)
  const creating = ref(false)
  const createForm = ref({ providerName: '', model: '', baseUrl: '' })

  const modelOptions = computed(() => {
    const entry = current.value
    if (!entry) return []
    return mergeModelOptions(entry.available_models, fetchedModels.value[entry.name], [entry.config.model])
  })

  watch(selectedName, () => {
    taggedResult.value = null
    benchmarkResults.value = []
    benchmarkOpen.value = false
    // A run still going on keeps its requests, but its rows belong to the tab it was started from.
    benchmarkRun += 1
  })

  const loadList = async (): Promise<boolean> => {
    if (!inside()) return false
    try {
      const profiles = await client.listProviderProfiles()
      entries.value = profiles.map(toEntry)
      if (entries.value.length > 0 && !entries.value.some((e) => e.name === selectedName.value))
        selectedName.value = entries.value[0].name
      return true
    } catch (error) {
      onLoadError(describeError(error))
      return false
    }
  }

  const passesEnableCheck = (entry: ProviderEntry): boolean => {
    const problem = providerEnableProblem(entry.config, entry)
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
      await client.updateProviderProfile(providerUpdate(name, entry.config))
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      await loadList()
      selectedName.value = name
      if (withToast) notify(t('settings.providerConfig.configSaved', { provider: display }), 'info')
      return true
    } catch (error) {
      entry.config.api_key = ''
      entry.config.clear_api_key = false
      await loadList()
      selectedName.value = name
      notify(
        errorCode(error) === 'INVALID_PROVIDER_CONFIG'
          ? describeError(error)
          : withDescription(t('settings.providerConfig.saveFailed'), error),
        'error',
      )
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
        const { models } = await client.listProviderModels(name)
        fetchedModels.value = { ...fetchedModels.value, [name]: models }
        if (models.length > 0)
          notify(t('settings.providerConfig.fetchModelsSuccess', { count: models.length, provider: display }), 'info')
        else notify(t('settings.providerConfig.fetchModelsEmpty', { provider: display }), 'error')
      } catch (error) {
        notify(withDescription(t('settings.providerConfig.fetchModelsFailed'), error), 'error')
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
        const result = await client.testProviderProfile(name, model.trim())
        taggedResult.value = { name, result }
        const key = result.success ? 'connectionSuccess' : 'connectionFailed'
        notify(`${display} ${t(`settings.providerConfig.${key}`)}`, result.success ? 'info' : 'error')
      } catch (error) {
        taggedResult.value = { name, result: failureRecord(error, name, model) }
        notify(withDescription(t('settings.providerConfig.testFailed'), error), 'error')
      }
    } finally {
      testing.value = false
    }
  }

  const openBenchmark = () => {
    const entry = current.value
    if (!entry) return
    benchmarkName.value = entry.name
    const rows = distinctModels([entry.config.model, ...cachedBenchmarkModels(entry.name, storage)])
    benchmarkRows.value = rows.length > 0 ? rows : ['']
    benchmarkOpen.value = true
  }

  const setBenchmarkRow = (index: number, text: string) => {
    benchmarkRows.value = benchmarkRows.value.map((row, i) => (i === index ? text : row))
  }
  const removeBenchmarkRow = (index: number) => {
    const rows = benchmarkRows.value.filter((_, i) => i !== index)
    benchmarkRows.value = rows.length > 0 ? rows : ['']
  }
  const addBenchmarkRow = () => {
    benchmarkRows.value = [...benchmarkRows.value, '']
  }

  const startBenchmark = async (): Promise<void> => {
    if (benchmarkRunning.value) return
    const entry = entries.value.find((e) => e.name === benchmarkName.value)
    if (!inside() || !entry) {
      notify(t('settings.providerConfig.benchmarkProviderMissing'), 'error')
      return
    }
    const models = distinctModels(benchmarkRows.value)
    if (models.length === 0) {
      notify(t('settings.providerConfig.noModelForBenchmark'), 'error')
      return
    }
    const { name, display_name: display } = entry
    storeBenchmarkModels(name, models, storage)
    benchmarkRunning.value = true
    benchmarkResults.value = []
    const run = ++benchmarkRun
    try {
      for (const model of models) {
        let result: ApiTestResponse
        try {
          result = await client.testProviderProfile(name, model)
        } catch (error) {
          result = failureRecord(error, display, model)
        }
        if (run === benchmarkRun) benchmarkResults.value = [...benchmarkResults.value, result]
      }
    } finally {
      benchmarkRunning.value = false
      benchmarkOpen.value = false
    }
  }

  const openCreate = () => {
    createForm.value = { providerName: '', model: '', baseUrl: '' }
    createOpen.value = true
  }

  const createProfile = async (): Promise<void> => {
    if (!inside() || creating.value) return
    const name = createForm.value.providerName.trim()
    const model = createForm.value.model.trim()
    const baseUrl = createForm.value.baseUrl.trim()
    if (!name) return notify(t('settings.providerConfig.providerNameRequired'), 'error')
    if (!model) return notify(t('settings.providerConfig.enableValidationModel'), 'error')
    creating.value = true
    try {
      await client.createProviderProfile({
        id: name,
        active: false,
        model,
        base_url: baseUrl || null,
        secret_change: { action: 'unchanged' },
      })
      await loadList()
      selectedName.value = name
      createOpen.value = false
      notify(t('settings.providerConfig.providerCreated', { provider: name }), 'info')
    } catch (error) {
      notify(withDescription(t('settings.providerConfig.createFailed'), error), 'error')
      // Stored, but the other windows were not told: the tabs must still show it.
      if (errorCode(error) === 'EVENT_EMIT_FAILED') {
        await loadList()
        if (entries.value.some((e) => e.name === name)) {
          selectedName.value = name
          createOpen.value = false
        }
      }
    } finally {
      creating.value = false
    }
  }

  const deleteCurrent = async (): Promise<void> => {
    const entry = current.value
    if (!inside() || !entry || entry.is_preset) return
    const { name, display_name: display } = entry
    if (!confirm(t('settings.providerConfig.deleteConfirm', { provider: display }))) return
    try {
      await client.deleteProviderProfile(name)
      await loadList()
      notify(t('settings.providerConfig.deleteSuccess', { provider: display }), 'info')
    } catch (error) {
      notify(withDescription(t('settings.providerConfig.deleteFailed'), error), 'error')
      if (errorCode(error) === 'EVENT_EMIT_FAILED') await loadList()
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
    benchmarkOpen,
    benchmarkName,
    benchmarkRows,
    benchmarkRunning,
    benchmarkResults,
    createOpen,
    creating,
    createForm,
    loadList,
    save,
    setEnabled,
    setBaseUrl,
    toggleClearKey,
    fetchModels,
    testConnection,
    openBenchmark,
    setBenchmarkRow,
    removeBenchmarkRow,
    addBenchmarkRow,
    startBenchmark,
    openCreate,
    createProfile,
    deleteCurrent,
  }
}

export type TranslationProviderSettings = ReturnType<typeof useTranslationProviderSettings>
