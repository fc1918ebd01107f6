// The translation tab of the settings window: the profiles as tabs, the form of the chosen one, and its
// save, enable, key, model fetch, connection test, benchmark, create and delete operations.
import { ref, watch } from 'vue'
import type { ApiTestResponse, ProviderProfile } from '@/api/types'
import { describeError, errorCode } from '@/lib/bracketError'
import {
  cachedBenchmarkModels,
  distinctModels,
  mergeModelOptions,
  providerEnableProblem,
  providerUpdate,
  storeBenchmarkModels,
  type ProviderConfigForm,
} from '@/lib/providerSettings'
import { failureRecord, sectionDefaults, withDescription, type SectionOptions } from './settingsSectionShared'
import { formFromProfile, useProviderProfileForm } from './useProviderProfileForm'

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
  config: formFromProfile(profile),
})

export function useTranslationProviderSettings(options: TranslationSectionOptions = {}) {
  const { client, inside, notify, t, onLoadError } = sectionDefaults(options)
  const confirm = options.confirm ?? ((message: string) => window.confirm(message))
  const storage = options.storage

  const form = useProviderProfileForm<ProviderProfile, ProviderEntry>({
    inside,
    notify,
    t,
    onLoadError,
    group: 'settings.providerConfig',
    initialName: 'zhipu',
    list: () => client.listProviderProfiles(),
    toEntry,
    enableProblem: (entry) => providerEnableProblem(entry.config, entry),
    update: (entry) => client.updateProviderProfile(providerUpdate(entry.name, entry.config)),
    listModels: (name) => client.listProviderModels(name),
    test: (name, model) => client.testProviderProfile(name, model),
    // The stored model, not the field's text: what is being typed is no suggestion.
    modelOptions: (entry, fetched) => mergeModelOptions(entry.available_models, fetched, [entry.model]),
    saveFailedMessage: (error) =>
      errorCode(error) === 'INVALID_PROVIDER_CONFIG'
        ? describeError(error)
        : withDescription(t('settings.providerConfig.saveFailed'), error),
    saveFailureAfterReload: true,
  })
  const { entries, selectedName, current, loadList } = form

  const benchmarkOpen = ref(false)
  const benchmarkName = ref<string | null>(null)
  const benchmarkRows = ref<string[]>([''])
  const benchmarkRunning = ref(false)
  const benchmarkResults = ref<ApiTestResponse[]>([])
  let benchmarkRun = 0

  const createOpen = ref(false)
  const creating = ref(false)
  const createForm = ref({ providerName: '', model: '', baseUrl: '' })

  watch(selectedName, () => {
    benchmarkResults.value = []
    benchmarkOpen.value = false
    // A run still going on keeps its requests, but its rows belong to the tab it was started from.
    benchmarkRun += 1
  })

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
    ...form,
    benchmarkOpen,
    benchmarkName,
    benchmarkRows,
    benchmarkRunning,
    benchmarkResults,
    createOpen,
    creating,
    createForm,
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
