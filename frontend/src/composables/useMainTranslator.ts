// Everything the main translator view does, wired from the session, the speech player and the window
// controller: the source text, the target select, the provider status and dialog, starts and their
// failures, "main-show", copy, the height report and the mount and unmount sequences.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, shallowRef, watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import { isInsideShell } from '@/api/shell'
import type { ProviderProfile } from '@/api/types'
import { languageOptions } from '@/lib/languages'
import { notify as shellNotify, type ToastType } from '@/lib/toast'
import { isTranslateKey, pasteExceedsBound, suppressesNewline, type KeyLike } from '@/lib/translatorInput'
import { fitMainContent } from '@/lib/mainFit'
import { isLoadingStatus } from '@/lib/translationState'
import { useSettingsStore } from '@/stores/settings'
import { useMainWindowController } from './useMainWindowController'
import { useSpeechPlayer, type AudioLike } from './useSpeechPlayer'
import { useTranslationSession } from './useTranslationSession'

export const SOURCE_SPEECH_KEY = 'source-original'
export const RESULT_SPEECH_KEY = 'translation-result'
// The full-width colon joins an action's text and the failure's detail in both interface languages.
export const JOIN = '：'

export const languageLabel = (code: string): string =>
  languageOptions.find((o) => o.value === code)?.label ?? (code || '...')

export const targetOptions = languageOptions.filter((o) => o.value !== 'auto')

export interface MainTranslatorOptions {
  client?: CommandClient
  notify?: (message: string, type?: ToastType) => void
  createAudio?: (src: string) => AudioLike
  writeClipboard?: (text: string) => Promise<void>
  resizeDelayMs?: number
  sourceBox: Ref<HTMLTextAreaElement | null>
  resultBox: Ref<HTMLElement | null>
  rootCard: Ref<HTMLElement | null>
}

export function useMainTranslator(options: MainTranslatorOptions) {
  const client = options.client ?? commandClient
  const notify = options.notify ?? shellNotify
  const writeClipboard = options.writeClipboard ?? ((text: string) => navigator.clipboard.writeText(text))
  const { t } = useI18n()
  const store = useSettingsStore()
  const message = (error: unknown) => normalizeCommandError(error).message

  const sourceText = ref('')
  const selectedTarget = ref('')
  const activeProfile = shallowRef<ProviderProfile | null>(null)
  const dialogOpen = ref(false)

  const session = useTranslationSession({ client })
  const speech = useSpeechPlayer({
    client,
    notify,
    createAudio: options.createAudio,
    messages: {
      unsupportedFormat: (format) => t('translator.unsupportedAudioFormat', { format }),
      synthesisFailed: (detail) => t('translator.speechSynthesisFailed') + JOIN + detail,
      playbackFailed: () => t('translator.audioPlaybackFailed'),
    },
  })

  // Provider-status refreshes can answer out of order; only the latest one issued is applied, so a stale
  // answer cannot reopen the dialog.
  let refreshCounter = 0
  const refreshProviderStatus = async () => {
    refreshCounter += 1
    const mine = refreshCounter
    const status = await client.getActiveProviderStatus()
    if (mine !== refreshCounter) return
    activeProfile.value = status.profile ?? null
    dialogOpen.value = !status.configured
  }

  // The box takes the height of its text, and at the window's cap the content is cut to fit; the uncut
  // height is what the window is asked for.
  const fit = () =>
    fitMainContent({
      root: options.rootCard.value,
      box: options.sourceBox.value,
      scroller: options.resultBox.value,
      viewportHeight: window.innerHeight,
    })
  const growBox = () => {
    fit()
  }

  const controller = useMainWindowController({
    client,
    notify,
    describeError: message,
    resizeDelayMs: options.resizeDelayMs,
    messages: {
      operationFailed: (text) => text,
      pinned: () => t('translator.pinned'),
      unpinned: () => t('translator.unpinned'),
    },
    onProviderRefresh: refreshProviderStatus,
    onShow: (text, refused) => handleShow(text, refused),
    getContentHeight: fit,
  })

  const handleStartFailure = (error: unknown) => {
    const normalized = normalizeCommandError(error)
    if (normalized.code === 'NO_ACTIVE_PROVIDER' || normalized.code === 'INVALID_PROVIDER_CONFIG') dialogOpen.value = true
    const detail = normalized.code === 'TEXT_TOO_LONG' ? t('translator.textTooLong') : normalized.message
    if (normalized.code !== 'TRANSLATION_CANCELLED') notify(t('translator.translationFailed') + JOIN + detail, 'error')
  }

  const translateAuto = async () => {
    const text = sourceText.value.trim()
    if (!text) return
    void speech.stop()
    try {
      const reply = await session.start({
        text,
        language: { mode: 'auto', primary_target: store.primaryTarget, secondary_target: store.secondaryTarget },
      })
      selectedTarget.value = reply.target_lang
    } catch (error) {
      handleStartFailure(error)
    }
  }

  // The user picked a target: re-send the box's text from the last detected language.
  const chooseTarget = async (code: unknown) => {
    const chosen = typeof code === 'string' ? code : ''
    selectedTarget.value = chosen
    const sourceLang = session.state.value.detectedSourceLang
    if (!chosen || !sourceText.value.trim() || !sourceLang) return
    void speech.stop()
    try {
      await session.start({
        text: sourceText.value,
        language: { mode: 'specified', source_lang: sourceLang, target_lang: chosen },
      })
      selectedTarget.value = chosen
    } catch (error) {
      handleStartFailure(error)
    }
  }

  // Copied text the program did not hand over comes with its reason: the box is emptied and the reason shown.
  const handleShow = async (text: string, refused: string | null = null) => {
    sourceText.value = refused ? '' : (text ?? '')
    await nextTick()
    growBox()
    controller.scheduleResize()
    if (refused) notify(refused === 'nul' ? t('translator.clipboardHasNul') : t('translator.textTooLong'), 'error')
    else if (sourceText.value.trim()) await translateAuto()
  }

  // A paste that would take the box past what a translation accepts is refused whole, with the message.
  const onSourcePaste = (event: ClipboardEvent) => {
    const box = event.target as HTMLTextAreaElement | null
    const pasted = event.clipboardData?.getData('text/plain') ?? ''
    if (!box || !pasteExceedsBound(box.value, box.selectionStart ?? 0, box.selectionEnd ?? 0, pasted)) return
    event.preventDefault()
    notify(t('translator.textTooLong'), 'error')
  }

  const onSourceKeydown = (event: KeyboardEvent | KeyLike) => {
    if (suppressesNewline(event)) (event as KeyboardEvent).preventDefault?.()
    if (isTranslateKey(event)) void translateAuto()
  }

  const copy = async () => {
    try {
      await writeClipboard(session.state.value.content)
      notify(t('translator.copySuccess'), 'info')
    } catch (error) {
      notify(t('common.copyFailed') + JOIN + String(error), 'error')
    }
  }

  const later = () => {
    dialogOpen.value = false
  }

  const goToSettings = async () => {
    dialogOpen.value = false
    if (await controller.openSettings()) await controller.hide()
  }

  const toggleSourceSpeech = () => speech.toggle(SOURCE_SPEECH_KEY, sourceText.value)
  const toggleResultSpeech = () => speech.toggle(RESULT_SPEECH_KEY, session.state.value.content)

  // The select follows the backend's target; such changes never start a translation.
  watch(
    () => session.state.value.targetLang,
    (target) => {
      if (target) selectedTarget.value = target
    },
  )
  watch(sourceText, () => controller.scheduleResize())
  watch(sourceText, growBox, { flush: 'post' })
  watch(session.state, () => controller.scheduleResize(), { deep: true })
  // Following a stream to its bottom reads the text's layout; once per frame is enough, and reading it
  // after every chunk would lay the whole growing text out again for each one. The last chunk and the
  // end often come within a millisecond, so a frame asked for during the stream still runs after the end,
  // and the end itself is followed too unless the user has scrolled away from where the page put it.
  let scrollFrame: number | null = null
  let followedTop = 0
  watch(
    () => session.state.value,
    (state, previous) => {
      const box = options.resultBox.value
      if (state.content === '') followedTop = 0
      const ended = isLoadingStatus(previous.status) && !session.isLoading.value && state.requestId === previous.requestId
      if (scrollFrame !== null || !box) return
      if (!session.isLoading.value && !(ended && box.scrollTop === followedTop)) return
      scrollFrame = requestAnimationFrame(() => {
        scrollFrame = null
        const now = options.resultBox.value
        if (!now) return
        now.scrollTop = now.scrollHeight
        followedTop = now.scrollTop
      })
    },
    { flush: 'post' },
  )

  const onEscape = (event: KeyboardEvent) => {
    // Escape that cancels an input method's composition is the input method's.
    if (event.key !== 'Escape' || event.isComposing) return
    // Handled here: a key the page leaves unhandled is handed back to the toolkit, and when the window is
    // hidden by then, WebKitGTK keeps that hand-back pending and gives it the next key press instead (the
    // first Enter after showing the window again would never reach the page). The dialog, which no longer
    // sees an unhandled Escape, closes with the window as before.
    event.preventDefault()
    dialogOpen.value = false
    void controller.hide()
  }
  let windowListeners = false
  let unmounted = false

  onMounted(async () => {
    if (!isInsideShell()) return
    try {
      await Promise.all([session.install(), controller.install()])
      const preferences = await client.getAppPreferences()
      store.setPrimaryTarget(preferences.primary_target)
      store.setSecondaryTarget(preferences.secondary_target)
      await refreshProviderStatus()
      if (unmounted) return
      // Captured at the window so the dialog's own Escape handling cannot swallow it.
      window.addEventListener('keydown', onEscape, true)
      window.addEventListener('resize', growBox)
      windowListeners = true
      await nextTick()
      await controller.resizeNow()
    } catch (error) {
      notify(t('translator.loadFailed') + JOIN + message(error), 'error')
    }
  })

  onBeforeUnmount(() => {
    unmounted = true
    if (scrollFrame !== null) cancelAnimationFrame(scrollFrame)
    speech.dispose()
    controller.dispose()
    if (windowListeners) window.removeEventListener('keydown', onEscape, true)
    if (windowListeners) window.removeEventListener('resize', growBox)
    session.dispose()
  })

  const state = session.state
  const content = computed(() => state.value.content)
  const error = computed(() => state.value.error)
  const loading = session.isLoading
  const detectedLabel = computed(() => languageLabel(state.value.detectedSourceLang))
  const targetPlaceholder = computed(() => languageLabel(selectedTarget.value))
  const canTranslate = computed(() => sourceText.value.trim() !== '' && !loading.value)
  const canSpeakSource = computed(() => sourceText.value.trim() !== '')
  const showResult = computed(() => activeProfile.value !== null || loading.value || content.value !== '')
  // A provider-status refresh alone can show or hide the card.
  watch(showResult, () => controller.scheduleResize())
  const providerName = computed(() => activeProfile.value?.display_name || state.value.provider)
  const modelName = computed(() => state.value.model || activeProfile.value?.model || '')
  const statusTone = computed(() => {
    const status = state.value.status
    if (status === 'completed') return 'completed'
    if (status === 'failed') return 'failed'
    if (loading.value) return 'loading'
    return 'idle'
  })

  return {
    sourceText,
    selectedTarget,
    activeProfile,
    dialogOpen,
    state,
    content,
    error,
    loading,
    pinned: controller.pinned,
    loadingKey: speech.loadingKey,
    speakingKey: speech.speakingKey,
    detectedLabel,
    targetPlaceholder,
    canTranslate,
    canSpeakSource,
    showResult,
    providerName,
    modelName,
    statusTone,
    translateAuto,
    chooseTarget,
    onSourceKeydown,
    onSourcePaste,
    growBox,
    copy,
    later,
    goToSettings,
    togglePin: controller.togglePin,
    openSettings: controller.openSettings,
    hide: controller.hide,
    toggleSourceSpeech,
    toggleResultSpeech,
  }
}
