// Records exchanged with the backend, keyed as the backend sends and reads them.

export type StartupPhase = 'initializing' | 'ready' | 'failed'

export interface StartupErrorInfo {
  code: string
  message: string
  detail: string
}

export interface StartupStatus {
  status: StartupPhase
  error?: StartupErrorInfo
}

export interface AppError {
  code: string
  message_key: string
  message: string
  retryable: boolean
}

export interface AppPreferences {
  theme: string
  primary_target: string
  secondary_target: string
  locale: string
  hotkey_double_copy: boolean
  hotkey_alt_space: boolean
}

export type SecretChange =
  | { action: 'unchanged' }
  | { action: 'replace'; value: string }
  | { action: 'clear' }

export interface ModelConfig {
  id: string
  [key: string]: unknown
}

export interface ProviderProfile {
  id: string
  display_name: string
  active: boolean
  model: string
  base_url?: string | null
  api_key_configured: boolean
  available_models: string[]
  available_model_configs?: ModelConfig[]
  supports_base_url: boolean
  supports_custom_model?: boolean
  is_preset: boolean
  api_key_optional: boolean
  default_base_url: string | null
}

export interface ActiveProviderStatus {
  configured: boolean
  profile: ProviderProfile | null
}

export interface SpeechProviderProfile {
  id: string
  display_name: string
  active: boolean
  model: string
  base_url?: string | null
  voice: string
  audio_format: string
  api_key_configured: boolean
  api_key_optional: boolean
  default_base_url?: string | null
  default_model: string
  is_preset?: boolean
  default_voice?: string
  default_audio_format?: string
}

export interface ProviderUpdate {
  id: string
  active: boolean
  model: string
  base_url?: string | null
  secret_change: SecretChange
}

export interface SpeechProviderUpdate extends ProviderUpdate {
  voice: string
  audio_format: string
}

export interface ApiTestResponse {
  success: boolean
  status_code: number
  response_time_ms: number
  raw_response: unknown
  request_payload: unknown
  error: string | null
  provider: string
  model: string
}

export interface ProviderModelsResponse {
  provider: string
  models: string[]
}

export type LanguageMode =
  | { mode: 'auto'; primary_target: string; secondary_target: string }
  | { mode: 'specified'; source_lang: string; target_lang: string }

export interface StartTranslationRequest {
  text: string
  language: LanguageMode
}

export interface TranslationAccepted {
  request_id: string
  detected_source_lang: string
  target_lang: string
  provider: string
  model: string
}

export type TranslationEvent =
  | {
      type: 'started'
      data: {
        request_id: string
        sequence: number
        provider: string
        model: string
        detected_source_lang: string
        target_lang: string
      }
    }
  | { type: 'chunk'; data: { request_id: string; sequence: number; content: string } }
  | { type: 'completed'; data: { request_id: string; sequence: number; full_translation: string } }
  | { type: 'failed'; data: { request_id: string; sequence: number; error: AppError } }
  | { type: 'cancelled'; data: { request_id: string; sequence: number } }

export interface SpeechSynthesisResult {
  request_id: string
  provider: string
  model: string
  audio_format: string
  audio_base64: string
}

export interface HistoryEntry {
  id: number
  source_text: string
  translated_text: string
  source_lang: string
  target_lang: string
  provider: string | null
  model: string | null
  created_at: string
}

export interface HistoryStats {
  count: number
  size: number
}

export interface AdaptiveWindowResizeResult {
  height: number
  max_height: number
  capped: boolean
}

export interface LogEntry {
  timestamp: string
  level: string
  message: string
}

export interface AppInfo {
  version: string
  dev_mode: boolean
  // Whether the program holds Alt+Space (false: the desktop owns it); null while no listener runs.
  alt_space_held?: boolean | null
}
