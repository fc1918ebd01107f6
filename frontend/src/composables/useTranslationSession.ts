// The page's view of the one translation the main window shows: a state record advanced by the pure
// reducer, and the start protocol (the newest start owns the display; older requests are cancelled and
// nothing of theirs reaches the state).
import { computed, getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { commandClient, type CommandClient } from '@/api/commandClient'
import { normalizeCommandError } from '@/api/errors'
import { createLazyListener } from '@/api/lazyListener'
import type { AppError, StartTranslationRequest, TranslationAccepted, TranslationEvent } from '@/api/types'
import { createBoundedSet } from '@/lib/boundedSet'
import {
  initialTranslationState,
  isLoadingStatus,
  reduceTranslation,
  type TranslationState,
} from '@/lib/translationState'

// Ids of dropped requests are remembered this long (oldest forgotten first): a request whose reply came
// after it was replaced never sends a terminal event that would remove it.
export const SUPERSEDED_LIMIT = 64

export const pageCancelledError = (): AppError => ({
  code: 'TRANSLATION_CANCELLED',
  message_key: 'errors.translationCancelled',
  message: 'Translation request was replaced by a newer request',
  retryable: false,
})

type SessionClient = Pick<CommandClient, 'startTranslation' | 'cancelTranslation' | 'listenTranslation'>

export interface TranslationSessionOptions {
  client?: SessionClient
}

export function useTranslationSession(options: TranslationSessionOptions = {}) {
  const client = options.client ?? commandClient
  const state = shallowRef<TranslationState>(initialTranslationState())
  const isLoading = computed(() => isLoadingStatus(state.value.status))
  const superseded = createBoundedSet<string>(SUPERSEDED_LIMIT)
  let startCounter = 0
  // While the newest start waits for its reply and the state is bound to nothing, events are held by
  // request id: an event of an older request whose id the page never learned must not bind the state.
  let holdingFor: number | null = null
  const held = new Map<string, TranslationEvent[]>()

  const onEvent = (event: TranslationEvent) => {
    const id = event?.data?.request_id
    if (typeof id !== 'string') return
    if (superseded.has(id)) {
      if (event.type === 'completed' || event.type === 'failed' || event.type === 'cancelled') superseded.delete(id)
      return
    }
    if (holdingFor !== null && state.value.requestId === null) {
      const list = held.get(id)
      if (list) list.push(event)
      else held.set(id, [event])
      return
    }
    state.value = reduceTranslation(state.value, event)
  }

  const listener = createLazyListener(client.listenTranslation, onEvent)

  const stopHolding = () => {
    holdingFor = null
    held.clear()
  }

  const cancelQuietly = async (requestId: string | null) => {
    try {
      return Boolean(await client.cancelTranslation(requestId))
    } catch {
      return false
    }
  }

  const start = async (request: StartTranslationRequest): Promise<TranslationAccepted> => {
    startCounter += 1
    const mine = startCounter
    await listener.install()
    const current = state.value
    if (current.requestId !== null && isLoadingStatus(current.status)) {
      superseded.add(current.requestId)
      await cancelQuietly(current.requestId)
    }
    // A newer start (or the disposal) may have come while this one waited; it then owns the display.
    if (startCounter === mine) {
      state.value = { ...initialTranslationState(), status: 'starting' }
      held.clear()
      holdingFor = mine
    }
    try {
      const reply = await client.startTranslation(request)
      if (startCounter !== mine) {
        superseded.add(reply.request_id)
        held.delete(reply.request_id)
        await cancelQuietly(reply.request_id)
        throw pageCancelledError()
      }
      const replay = held.get(reply.request_id) ?? []
      stopHolding()
      for (const event of replay) state.value = reduceTranslation(state.value, event)
      if (state.value.requestId === null) {
        state.value = {
          ...state.value,
          requestId: reply.request_id,
          provider: reply.provider,
          model: reply.model,
          detectedSourceLang: reply.detected_source_lang,
          targetLang: reply.target_lang,
        }
      }
      return reply
    } catch (error) {
      if (startCounter === mine) {
        stopHolding()
        const normalized = normalizeCommandError(error)
        state.value = {
          ...state.value,
          status: normalized.code === 'TRANSLATION_CANCELLED' ? 'cancelled' : 'failed',
          error: normalized,
        }
      }
      throw error
    }
  }

  const cancel = async (): Promise<boolean> => {
    const requestId = state.value.requestId
    if (requestId === null) return false
    const cancelled = await client.cancelTranslation(requestId)
    if (!cancelled) return false
    // The state may have moved on to another request while the reply was on its way.
    if (state.value.requestId !== requestId) return false
    state.value = { ...state.value, status: 'cancelled' }
    return true
  }

  const reset = () => {
    state.value = initialTranslationState()
  }

  let disposed = false
  const dispose = () => {
    if (disposed) return
    disposed = true
    startCounter += 1
    stopHolding()
    if (isLoading.value) void cancelQuietly(state.value.requestId)
    listener.dispose()
  }

  if (getCurrentScope()) onScopeDispose(dispose)

  return { state, isLoading, install: () => listener.install(), start, cancel, reset, dispose }
}
