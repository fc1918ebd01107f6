// The page's one interface to the backend: a method per program command and per listened event. Methods
// pass failures through unchanged; views normalise them where they show them.
import { invoke, listen, onWindowFocus, type BridgeEvent, type Unlisten } from './bridge'
import type {
  ActiveProviderStatus,
  AdaptiveWindowResizeResult,
  ApiTestResponse,
  AppInfo,
  AppPreferences,
  HistoryEntry,
  HistoryStats,
  LogEntry,
  ProviderModelsResponse,
  ProviderProfile,
  ProviderUpdate,
  SpeechProviderProfile,
  SpeechProviderUpdate,
  SpeechSynthesisResult,
  StartTranslationRequest,
  StartupStatus,
  TranslationAccepted,
  TranslationEvent,
} from './types'

// "main-show" carries the copied text, or an object saying why the text was not handed over.
type MainShowPayload = string | { refused?: unknown } | null

export const EVENT_NAMES = {
  translation: 'translation://event',
  mainShow: 'main-show',
  providerConfigChanged: 'provider-config-changed',
  settingsChanged: 'settings-changed',
} as const

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value)

export const commandClient = {
  getStartupStatus: () => invoke<StartupStatus>('get_startup_status', {}),
  getAppPreferences: () => invoke<AppPreferences>('get_app_preferences', {}),
  saveAppPreferences: (preferences: AppPreferences) => invoke<void>('save_app_preferences', { preferences }),
  listProviderProfiles: () => invoke<ProviderProfile[]>('list_provider_profiles', {}),
  getActiveProviderStatus: () => invoke<ActiveProviderStatus>('get_active_provider_status', {}),
  testProviderProfile: (id: string, model?: string | null) =>
    invoke<ApiTestResponse>('test_provider_profile', { request: { id, model: orNull(model) } }),
  listProviderModels: (id: string) => invoke<ProviderModelsResponse>('list_provider_models', { request: { id } }),
  updateProviderProfile: (update: ProviderUpdate) => invoke<void>('update_provider_profile', { update }),
  createProviderProfile: (update: ProviderUpdate) => invoke<void>('create_provider_profile', { update }),
  deleteProviderProfile: (id: string) => invoke<void>('delete_provider_profile', { id }),
  listSpeechProviderProfiles: () => invoke<SpeechProviderProfile[]>('list_speech_provider_profiles', {}),
  updateSpeechProviderProfile: (update: SpeechProviderUpdate) =>
    invoke<void>('update_speech_provider_profile', { update }),
  testSpeechProviderProfile: (id: string, model?: string | null) =>
    invoke<ApiTestResponse>('test_speech_provider_profile', { request: { id, model: orNull(model) } }),
  listSpeechProviderModels: (id: string) =>
    invoke<ProviderModelsResponse>('list_speech_provider_models', { request: { id } }),
  startTranslation: (request: StartTranslationRequest) =>
    invoke<TranslationAccepted>('start_translation', { request }),
  cancelTranslation: (requestId?: string | null) =>
    invoke<boolean>('cancel_translation', { requestId: orNull(requestId) }),

  listenTranslation: (handler: (event: TranslationEvent) => void): Promise<Unlisten> =>
    listen<TranslationEvent>(EVENT_NAMES.translation, (e) => handler(e.payload)),
  // The copied text; or, for text the program did not hand over, "" and why ("too_long", "nul").
  listenMainShow: (handler: (text: string, refused: string | null) => void): Promise<Unlisten> =>
    listen<MainShowPayload>(EVENT_NAMES.mainShow, (e) => {
      const payload = e.payload
      if (payload !== null && typeof payload === 'object') handler('', String(payload.refused ?? 'too_long'))
      else handler(payload ?? '', null)
    }),
  listenProviderConfigChanged: (handler: (event: BridgeEvent) => void): Promise<Unlisten> =>
    listen(EVENT_NAMES.providerConfigChanged, handler),
  listenWindowFocus: (handler: (event: BridgeEvent) => void): Promise<Unlisten> => onWindowFocus(handler),
  listenSettingsChanged: (handler: (preferences: AppPreferences) => void): Promise<Unlisten> =>
    listen<AppPreferences>(EVENT_NAMES.settingsChanged, (e) => handler(e.payload)),

  startSpeech: (text: string) => invoke<SpeechSynthesisResult>('start_speech', { text }),
  cancelSpeech: (requestId?: string | null) => invoke<boolean>('cancel_speech', { requestId: orNull(requestId) }),
  getHistoryPage: (limit: number, offset: number) => invoke<HistoryEntry[]>('get_history_page', { limit, offset }),
  getHistoryStats: () => invoke<HistoryStats>('get_history_stats', {}),
  deleteHistoryEntry: (id: number) => invoke<boolean>('delete_history_entry', { id }),
  clearHistory: () => invoke<number>('clear_history', {}),
  showSettingsWindow: () => invoke<void>('show_settings_window', {}),
  showPermissionsWindow: () => invoke<void>('show_permissions_window', {}),
  hideWindow: () => invoke<void>('hide_window', {}),
  getMainPinned: () => invoke<boolean>('get_main_pinned', {}),
  setMainPinned: (pinned: boolean) => invoke<void>('set_main_pinned', { pinned }),
  resizeMainWindow: (height: number) => invoke<void>('resize_main_window', { height }),
  resizeAdaptiveWindow: (contentHeight: number) =>
    invoke<AdaptiveWindowResizeResult>('resize_adaptive_window', { contentHeight }),
  getLogs: () => invoke<LogEntry[]>('get_logs', {}),
  clearLogs: () => invoke<void>('clear_logs', {}),
  getAppInfo: () => invoke<AppInfo>('get_app_info', {}),
  enableDevMode: () => invoke<void>('enable_dev_mode', {}),
  checkAccessibility: () => invoke<boolean>('check_accessibility', {}),
  getAppBundlePath: () => invoke<string>('get_app_bundle_path', {}),
  openPrivacyPanel: (panel: string) => invoke<void>('open_privacy_panel', { panel }),
  revealAppInFinder: () => invoke<void>('reveal_app_in_finder', {}),
}

export type CommandClient = typeof commandClient
export type ListenerMethod<H> = (handler: H) => Promise<Unlisten>
