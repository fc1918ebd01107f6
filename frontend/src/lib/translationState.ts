// The state of the one translation the main window shows, and the pure reducer that advances it from the
// events on "translation://event". Every change returns a new record; nothing edits the one it is given.
import type { AppError, TranslationEvent } from '@/api/types'

export type TranslationStatus = 'idle' | 'starting' | 'streaming' | 'completed' | 'failed' | 'cancelled'

export interface TranslationState {
  status: TranslationStatus
  requestId: string | null
  sequence: number
  provider: string
  model: string
  detectedSourceLang: string
  targetLang: string
  content: string
  error: AppError | null
}

export const initialTranslationState = (): TranslationState => ({
  status: 'idle',
  requestId: null,
  sequence: -1,
  provider: '',
  model: '',
  detectedSourceLang: '',
  targetLang: '',
  content: '',
  error: null,
})

export const isTerminalStatus = (status: TranslationStatus): boolean =>
  status === 'completed' || status === 'failed' || status === 'cancelled'

export const isLoadingStatus = (status: TranslationStatus): boolean => status === 'starting' || status === 'streaming'

export function reduceTranslation(state: TranslationState, event: TranslationEvent): TranslationState {
  const { data } = event
  // Sequences are unsigned 64-bit on the wire; `cancelled` carries the largest one, which a JSON number
  // only approximates but which still compares above every other.
  const sequence = Number(data.sequence)
  if (state.requestId !== null && data.request_id !== state.requestId) return state
  if (!(sequence > state.sequence)) return state
  if (isTerminalStatus(state.status)) return state
  const next: TranslationState = { ...state, requestId: data.request_id, sequence }
  switch (event.type) {
    case 'started':
      return {
        ...next,
        status: 'starting',
        provider: event.data.provider,
        model: event.data.model,
        detectedSourceLang: event.data.detected_source_lang,
        targetLang: event.data.target_lang,
        error: null,
      }
    case 'chunk':
      return { ...next, status: 'streaming', content: state.content + event.data.content }
    case 'completed':
      return { ...next, status: 'completed', content: event.data.full_translation }
    case 'failed':
      return { ...next, status: 'failed', error: event.data.error }
    case 'cancelled':
      return { ...next, status: 'cancelled' }
    default:
      return state
  }
}
