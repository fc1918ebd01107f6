// The speech tab of the settings window: the speech profiles as tabs and the form of the chosen one, with
// save, enable, key, model fetch and connection test. No creating, deleting or benchmarking here.
import type { SpeechProviderProfile } from '@/api/types'
import { mergeModelOptions, speechEnableProblem, speechProviderUpdate, type SpeechConfigForm } from '@/lib/providerSettings'
import { sectionDefaults, type SectionOptions } from './settingsSectionShared'
import { formFromProfile, useProviderProfileForm } from './useProviderProfileForm'

export interface SpeechEntry extends SpeechProviderProfile {
  name: string
  config: SpeechConfigForm
}

const toEntry = (profile: SpeechProviderProfile): SpeechEntry => ({
  ...profile,
  name: profile.id,
  config: { ...formFromProfile(profile), voice: profile.voice, audio_format: profile.audio_format },
})

export function useSpeechProviderSettings(options: SectionOptions = {}) {
  const { client, inside, notify, t, onLoadError } = sectionDefaults(options)
  return useProviderProfileForm<SpeechProviderProfile, SpeechEntry>({
    inside,
    notify,
    t,
    onLoadError,
    group: 'settings.speechConfig',
    initialName: 'xiaomi',
    list: () => client.listSpeechProviderProfiles(),
    toEntry,
    enableProblem: (entry) =>
      speechEnableProblem(entry.config, { ...entry, default_base_url: entry.default_base_url ?? null }),
    update: (entry) => client.updateSpeechProviderProfile(speechProviderUpdate(entry.name, entry.config)),
    listModels: (name) => client.listSpeechProviderModels(name),
    test: (name, model) => client.testSpeechProviderProfile(name, model),
    // The stored model, not the field's text: what is being typed is no suggestion.
    modelOptions: (entry, fetched) => mergeModelOptions(fetched, [entry.default_model, entry.model]),
  })
}

export type SpeechProviderSettings = ReturnType<typeof useSpeechProviderSettings>
