// Pure pieces of the provider sections of the settings window: model lists, address checks, the checks
// before a profile is enabled, the update records and the latency display.
import { toSecretChange } from '@/api/secrets'
import type { ProviderUpdate, SpeechProviderUpdate } from '@/api/types'
import { readStoredJson, writeStoredJson } from './storedJson'

// Entries of all lists in order, trimmed, blanks and repeats dropped (the first one wins).
export function mergeModelOptions(...lists: (readonly (string | null | undefined)[] | null | undefined)[]): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const list of lists) {
    for (const entry of list ?? []) {
      const value = typeof entry === 'string' ? entry.trim() : ''
      if (!value || seen.has(value)) continue
      seen.add(value)
      out.push(value)
    }
  }
  return out
}

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '::1'])

// True for an absolute URL whose host is this machine by name or loopback address.
export function isLocalAddress(text: string): boolean {
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return false
  }
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1')
  return LOCAL_HOSTS.has(host)
}

export interface ProviderConfigForm {
  enabled: boolean
  api_key: string
  model: string
  base_url: string | null | undefined
  clear_api_key: boolean
}

export interface SpeechConfigForm extends ProviderConfigForm {
  voice: string
  audio_format: string
}

export interface KeyFacts {
  api_key_optional: boolean
  api_key_configured: boolean
  default_base_url?: string | null
}

// The message key of the first failing check before enabling a translation profile, or null.
export function providerEnableProblem(config: ProviderConfigForm, profile: KeyFacts): string | null {
  if (!config.model.trim()) return 'settings.providerConfig.enableValidationModel'
  return addressAndKeyProblem(config, profile, 'settings.providerConfig')
}

// The same for a speech profile, which also needs a voice and an audio format.
export function speechEnableProblem(config: SpeechConfigForm, profile: KeyFacts): string | null {
  if (!config.model.trim()) return 'settings.speechConfig.enableValidationModel'
  if (!config.voice.trim()) return 'settings.speechConfig.enableValidationVoice'
  if (!config.audio_format.trim()) return 'settings.speechConfig.enableValidationAudioFormat'
  return addressAndKeyProblem(config, profile, 'settings.speechConfig')
}

function addressAndKeyProblem(config: ProviderConfigForm, profile: KeyFacts, group: string): string | null {
  const address = (config.base_url || profile.default_base_url || '').trim()
  if (!address) return `${group}.enableValidationBaseUrl`
  if (!address.startsWith('http://') && !address.startsWith('https://')) return `${group}.enableValidationBaseUrlFormat`
  const noKey =
    !profile.api_key_optional &&
    !config.api_key.trim() &&
    (!profile.api_key_configured || config.clear_api_key) &&
    !isLocalAddress(address)
  return noKey ? `${group}.enableValidationApiKey` : null
}

// What a base-address field edit stores: the trimmed text, or null when blank.
export function baseUrlFromInput(text: string): string | null {
  const value = text.trim()
  return value ? value : null
}

export function providerUpdate(id: string, config: ProviderConfigForm): ProviderUpdate {
  return {
    id,
    active: config.enabled,
    model: config.model.trim(),
    base_url: config.base_url ?? null,
    secret_change: toSecretChange(config.api_key, config.clear_api_key),
  }
}

export function speechProviderUpdate(id: string, config: SpeechConfigForm): SpeechProviderUpdate {
  return {
    ...providerUpdate(id, config),
    voice: config.voice.trim(),
    audio_format: config.audio_format.trim().toLowerCase(),
  }
}

// Whether a test must save first: a typed key or a pending clear are not stored yet.
export function keyChangePending(config: ProviderConfigForm): boolean {
  return config.api_key.trim() !== '' || config.clear_api_key
}

export type LatencyLevel = 'fast' | 'medium' | 'slow'

export function formatLatency(ms: number): string {
  return `${(ms / 1000).toFixed(2)}s`
}

export function latencyLevel(ms: number): LatencyLevel {
  if (ms < 1000) return 'fast'
  return ms < 2000 ? 'medium' : 'slow'
}

// Distinct trimmed non-blank texts, in order.
export function distinctModels(texts: readonly string[]): string[] {
  return mergeModelOptions(texts)
}

export const BENCHMARK_CACHE_KEY = 'provider-model-benchmark-cache-v1'

// An undefined storage means the page's own (default parameters).
type Storage = Parameters<typeof readStoredJson>[1]

function readBenchmarkCache(storage?: Storage): Record<string, unknown> {
  const value = readStoredJson(BENCHMARK_CACHE_KEY, storage)
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? { ...(value as Record<string, unknown>) } : {}
}

// The models last benchmarked for a profile; anything but a list of texts reads as none.
export function cachedBenchmarkModels(id: string, storage?: Storage): string[] {
  const entry = readBenchmarkCache(storage)[id]
  return Array.isArray(entry) && entry.every((m) => typeof m === 'string') ? [...entry] : []
}

export function storeBenchmarkModels(id: string, models: string[], storage?: Storage): boolean {
  const cache = readBenchmarkCache(storage)
  cache[id] = [...models]
  return writeStoredJson(BENCHMARK_CACHE_KEY, cache, storage)
}

export const SETTINGS_TABS = ['general', 'translation', 'speech'] as const
export type SettingsTab = (typeof SETTINGS_TABS)[number]
export const ACTIVE_TAB_KEY = 'settings-active-tab-v1'

export function readActiveTab(storage?: Storage): SettingsTab {
  const value = readStoredJson(ACTIVE_TAB_KEY, storage)
  return (SETTINGS_TABS as readonly unknown[]).includes(value) ? (value as SettingsTab) : 'general'
}

export function storeActiveTab(tab: SettingsTab, storage?: Storage): void {
  writeStoredJson(ACTIVE_TAB_KEY, tab, storage)
}
