// Reads a text aloud in the main window: asks the backend to synthesise it and plays the audio from a data
// address. Two buttons share the player, told apart by a key; at most one is loading or playing.
import { getCurrentScope, onScopeDispose, ref } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import type { ToastType } from '@/lib/toast'

export interface AudioLike {
  onended: ((event: Event) => void) | null
  onerror: ((event: Event | string) => void) | null
  currentTime: number
  play(): Promise<void>
  pause(): void
  load(): void
  removeAttribute(name: string): void
}

const MEDIA_TYPES: Record<string, string> = {
  wav: 'audio/wav',
  mp3: 'audio/mpeg',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
}

export const mediaTypeOf = (format: string): string | null => MEDIA_TYPES[format.trim().toLowerCase()] ?? null

export interface SpeechPlayerOptions {
  client?: Pick<CommandClient, 'startSpeech' | 'cancelSpeech'>
  createAudio?: (src: string) => AudioLike
  notify?: (message: string, type?: ToastType) => void
  messages?: {
    unsupportedFormat?: (format: string) => string
    synthesisFailed?: (message: string) => string
    playbackFailed?: () => string
  }
}

export function useSpeechPlayer(options: SpeechPlayerOptions = {}) {
  const client = options.client ?? commandClient
  const createAudio = options.createAudio ?? ((src: string) => new Audio(src) as AudioLike)
  const notify = options.notify ?? (() => {})
  const messages = {
    unsupportedFormat: options.messages?.unsupportedFormat ?? ((format: string) => format),
    synthesisFailed: options.messages?.synthesisFailed ?? ((message: string) => message),
    playbackFailed: options.messages?.playbackFailed ?? (() => ''),
  }

  const loadingKey = ref<string | null>(null)
  const speakingKey = ref<string | null>(null)
  let generation = 0
  let current: AudioLike | null = null
  let disposed = false

  // Pauses the audio and frees its media pipeline: dropping the source and reloading releases it.
  const release = (rewind: boolean) => {
    const audio = current
    if (!audio) return
    current = null
    audio.onended = null
    audio.onerror = null
    try {
      audio.pause()
      if (rewind) audio.currentTime = 0
      audio.removeAttribute('src')
      audio.load()
    } catch {
      // An element that is already gone has nothing left to free.
    }
  }

  const clearAll = (): boolean => {
    const wasActive = loadingKey.value !== null || speakingKey.value !== null || current !== null
    loadingKey.value = null
    speakingKey.value = null
    release(true)
    return wasActive
  }

  const cancelQuietly = async () => {
    try {
      await client.cancelSpeech(null)
    } catch {
      // Nothing to do: the next start replaces the backend's speech session anyway.
    }
  }

  const stop = async (): Promise<void> => {
    generation += 1
    if (clearAll()) await cancelQuietly()
  }

  const toggle = async (key: string, text: string): Promise<void> => {
    if (disposed) return
    if (key === loadingKey.value || key === speakingKey.value) {
      await stop()
      return
    }
    const trimmed = text.trim()
    if (!trimmed) return
    generation += 1
    const mine = generation
    const wasActive = clearAll()
    loadingKey.value = key
    if (wasActive) await cancelQuietly()
    const stale = () => disposed || generation !== mine
    if (stale()) return
    try {
      const reply = await client.startSpeech(trimmed)
      if (stale()) return
      const type = mediaTypeOf(reply.audio_format)
      if (!type) {
        notify(messages.unsupportedFormat(reply.audio_format), 'error')
        return
      }
      const audio = createAudio(`data:${type};base64,${reply.audio_base64}`)
      current = audio
      speakingKey.value = key
      const mineStill = () => current === audio && !stale()
      audio.onended = () => {
        if (!mineStill()) return
        release(false)
        speakingKey.value = null
      }
      audio.onerror = () => {
        if (!mineStill()) return
        release(false)
        speakingKey.value = null
        notify(messages.playbackFailed(), 'error')
      }
      try {
        await audio.play()
      } catch {
        if (mineStill()) {
          release(false)
          speakingKey.value = null
          notify(messages.playbackFailed(), 'error')
        }
      }
    } catch (error) {
      if (stale()) return
      const normalized = normalizeCommandError(error)
      if (normalized.code !== 'SPEECH_CANCELLED') notify(messages.synthesisFailed(normalized.message), 'error')
    } finally {
      if (!stale()) loadingKey.value = null
    }
  }

  const dispose = () => {
    if (disposed) return
    disposed = true
    void stop()
  }

  if (getCurrentScope()) onScopeDispose(dispose)

  return { loadingKey, speakingKey, toggle, stop, dispose }
}
