import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { flushPromises } from '@vue/test-utils'
import type { SpeechSynthesisResult } from '@/api/types'
import { mediaTypeOf, useSpeechPlayer, type AudioLike } from '@/composables/useSpeechPlayer'
import { CommandRefusal, installFakeShell, removeFakeShell } from './fakeShell'
import { deferred } from './deferred'

// An audio element whose playback the test starts, ends or fails.
class FakeAudio implements AudioLike {
  onended: ((e: Event) => void) | null = null
  onerror: ((e: Event | string) => void) | null = null
  currentTime = 3
  paused = true
  src: string | null
  loads = 0
  playResult: Promise<void> = Promise.resolve()
  constructor(src: string) {
    this.src = src
  }
  play() {
    this.paused = false
    return this.playResult
  }
  pause() {
    this.paused = true
  }
  load() {
    this.loads += 1
  }
  removeAttribute(name: string) {
    if (name === 'src') this.src = null
  }
  end() {
    this.onended?.(new Event('ended'))
  }
  fail() {
    this.onerror?.(new Event('error'))
  }
}

const result = (format = 'wav'): SpeechSynthesisResult => ({ request_id: 's', provider: 'p', model: 'm', audio_format: format, audio_base64: 'UklGRg==' })
const cancelledError = new CommandRefusal({ code: 'SPEECH_CANCELLED', message_key: 'errors.speechCancelled', message: '语音请求已取消', retryable: false })

describe('useSpeechPlayer', () => {
  let pending: ReturnType<typeof deferred<SpeechSynthesisResult>>[]
  let cancels: number
  let audios: FakeAudio[]
  let toasts: [string, string | undefined][]
  let player: ReturnType<typeof useSpeechPlayer>
  let shell: ReturnType<typeof installFakeShell>
  const scope = effectScope()

  beforeEach(() => {
    pending = []
    cancels = 0
    audios = []
    toasts = []
    shell = installFakeShell({
      start_speech: () => {
        const d = deferred<SpeechSynthesisResult>()
        pending.push(d)
        return d.promise
      },
      cancel_speech: () => {
        cancels += 1
        return false
      },
    })
    player = scope.run(() =>
      useSpeechPlayer({
        createAudio: (src) => {
          const a = new FakeAudio(src)
          audios.push(a)
          return a
        },
        notify: (m, t) => toasts.push([m, t]),
        messages: {
          unsupportedFormat: (f) => `unsupported:${f}`,
          synthesisFailed: (m) => `synthesis：${m}`,
          playbackFailed: () => 'playback',
        },
      }),
    )!
  })
  afterEach(() => {
    player.dispose()
    removeFakeShell()
  })

  const keys = () => [player.loadingKey.value, player.speakingKey.value]

  it.each([
    ['wav', 'audio/wav'],
    [' WAV ', 'audio/wav'],
    ['Mp3', 'audio/mpeg'],
    ['ogg', 'audio/ogg'],
    ['flac', 'audio/flac'],
    ['aac', null],
  ])('format %j plays as %s', (format, type) => {
    expect(mediaTypeOf(format)).toBe(type)
  })

  it('loads, plays from a data address, and goes idle when the audio ends', async () => {
    const toggle = player.toggle('a', '  hello  ')
    expect(keys()).toEqual(['a', null])
    expect(shell.calls.find((c) => c.cmd === 'start_speech')?.args).toEqual({ text: 'hello' })
    pending[0].resolve(result(' WAV '))
    await toggle
    expect(audios[0].src).toBe('data:audio/wav;base64,UklGRg==')
    expect(keys()).toEqual([null, 'a'])
    audios[0].end()
    expect(keys()).toEqual([null, null])
    expect(audios[0].src).toBeNull()
    expect(toasts).toEqual([])
  })

  it('pressing the playing key stops, rewinds, releases the audio and cancels the speech', async () => {
    const toggle = player.toggle('a', 'hello')
    pending[0].resolve(result())
    await toggle
    await player.toggle('a', 'hello')
    expect(keys()).toEqual([null, null])
    const audio = audios[0]
    expect([audio.paused, audio.currentTime, audio.src, audio.loads]).toEqual([true, 0, null, 1])
    expect(cancels).toBe(1)
    audio.end()
    expect(keys()).toEqual([null, null])
  })

  it('pressing the loading key cancels; a late result or SPEECH_CANCELLED is dropped without a toast', async () => {
    const first = player.toggle('a', 'hello')
    await player.toggle('a', 'hello')
    expect(cancels).toBe(1)
    pending[0].resolve(result())
    await first
    const second = player.toggle('a', 'again')
    await flushPromises()
    await player.toggle('a', 'again')
    pending[1].reject(cancelledError)
    await second
    expect(audios).toEqual([])
    expect(keys()).toEqual([null, null])
    expect(toasts).toEqual([])
  })

  it('the other button switches over; a blank text does nothing and keeps the sound', async () => {
    const first = player.toggle('a', 'one')
    pending[0].resolve(result())
    await first
    await player.toggle('b', '   ')
    expect(keys()).toEqual([null, 'a'])
    const second = player.toggle('b', 'two')
    expect(audios[0].paused).toBe(true)
    await flushPromises()
    expect(cancels).toBe(1)
    expect(keys()).toEqual(['b', null])
    pending[1].resolve(result())
    await second
    expect(keys()).toEqual([null, 'b'])
  })

  it.each<[string, () => unknown, string]>([
    ['an unsupported format', () => result('aac'), 'unsupported:aac'],
    ['a playback that cannot begin', () => result(), 'playback'],
    ['a synthesis failure', () => new CommandRefusal({ code: 'SPEECH_TIMEOUT', message_key: 'errors.speechTimeout', message: '语音请求超时', retryable: true }), 'synthesis：语音请求超时'],
    ['a plain-text failure', () => new CommandRefusal('没有 AppState'), 'synthesis：没有 AppState'],
  ])('%s shows one error toast and ends idle', async (name, outcome, text) => {
    if (name === 'a playback that cannot begin') {
      shell.answers.start_speech = () => result()
      player = scope.run(() =>
        useSpeechPlayer({
          createAudio: (src) => {
            const a = new FakeAudio(src)
            a.playResult = Promise.reject(new Error('NotAllowedError'))
            audios.push(a)
            return a
          },
          notify: (m, t) => toasts.push([m, t]),
          messages: { playbackFailed: () => 'playback' },
        }),
      )!
      await player.toggle('a', 'x')
    } else {
      const toggle = player.toggle('a', 'x')
      const value = outcome()
      if (value instanceof CommandRefusal) pending[0].reject(value)
      else pending[0].resolve(value as SpeechSynthesisResult)
      await toggle
    }
    expect(toasts).toEqual([[text, 'error']])
    expect(keys()).toEqual([null, null])
  })

  it('an audio error while playing shows the playback toast; an error after a stop shows nothing', async () => {
    const toggle = player.toggle('a', 'x')
    pending[0].resolve(result())
    await toggle
    audios[0].fail()
    expect(toasts).toEqual([['playback', 'error']])
    expect(keys()).toEqual([null, null])
    const again = player.toggle('a', 'x')
    pending[1].resolve(result())
    await again
    const handler = audios[1].onerror
    await player.stop()
    handler?.(new Event('error'))
    expect(toasts).toHaveLength(1)
  })

  it('after dispose every toggle does nothing', async () => {
    player.dispose()
    await player.toggle('a', 'x')
    expect(pending).toEqual([])
  })
})
