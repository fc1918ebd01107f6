import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { flushPromises } from '@vue/test-utils'
import type { TranslationAccepted, TranslationEvent } from '@/api/types'
import { SUPERSEDED_LIMIT, useTranslationSession } from '@/composables/useTranslationSession'
import { createBoundedSet } from '@/lib/boundedSet'
import { initialTranslationState, reduceTranslation, type TranslationState } from '@/lib/translationState'
import { CommandRefusal, installFakeShell, removeFakeShell } from './fakeShell'
import { deferred, type Deferred } from './deferred'

const MAX = 18446744073709551615 // the largest unsigned 64-bit value, as JSON reads it

const started = (id: string, over: Record<string, unknown> = {}): TranslationEvent => ({
  type: 'started',
  data: { request_id: id, sequence: 0, provider: 'p', model: 'm', detected_source_lang: 'en', target_lang: 'zh-CN', ...over },
})
const chunk = (id: string, sequence: number, content: string): TranslationEvent => ({
  type: 'chunk',
  data: { request_id: id, sequence, content },
})
const completed = (id: string, sequence: number, full: string): TranslationEvent => ({
  type: 'completed',
  data: { request_id: id, sequence, full_translation: full },
})
const failedEvent = (id: string, sequence: number): TranslationEvent => ({
  type: 'failed',
  data: { request_id: id, sequence, error: { code: 'TRANSLATION_TIMEOUT', message_key: 'errors.translationFailed', message: '超时', retryable: true } },
})
const cancelled = (id: string): TranslationEvent => ({ type: 'cancelled', data: { request_id: id, sequence: MAX } })

const at = (over: Partial<TranslationState>): TranslationState => ({ ...initialTranslationState(), ...over })

describe('reduceTranslation', () => {
  const streaming = at({ status: 'streaming', requestId: 'A', sequence: 2, content: 'ab', provider: 'p', model: 'm' })
  it.each<[string, TranslationState, TranslationEvent, Partial<TranslationState> | 'same']>([
    ['started binds an unbound state', initialTranslationState(), started('A'), { status: 'starting', requestId: 'A', sequence: 0, provider: 'p', model: 'm', detectedSourceLang: 'en', targetLang: 'zh-CN' }],
    ['the first chunk binds an unbound state', initialTranslationState(), chunk('A', 1, 'x'), { status: 'streaming', requestId: 'A', sequence: 1, content: 'x' }],
    ['a chunk appends', streaming, chunk('A', 3, 'c'), { status: 'streaming', sequence: 3, content: 'abc' }],
    ['another request is ignored', streaming, chunk('B', 3, 'c'), 'same'],
    ['a repeated sequence is ignored', streaming, chunk('A', 2, 'b'), 'same'],
    ['a smaller sequence is ignored', streaming, chunk('A', 1, 'a'), 'same'],
    ['completed replaces the joined chunks', streaming, completed('A', 3, 'AB'), { status: 'completed', content: 'AB', sequence: 3 }],
    ['failed keeps the content and sets the error', streaming, failedEvent('A', 3), { status: 'failed', sequence: 3, content: 'ab', error: expect.objectContaining({ code: 'TRANSLATION_TIMEOUT' }) }],
    ['cancelled keeps the content', streaming, cancelled('A'), { status: 'cancelled', sequence: MAX, content: 'ab' }],
    ['nothing changes a completed request', at({ ...streaming, status: 'completed' }), chunk('A', 9, 'late'), 'same'],
    ['nothing changes a cancelled request', at({ ...streaming, status: 'cancelled', sequence: MAX }), completed('A', 3, 'x'), 'same'],
    ['started clears an error', at({ status: 'starting', requestId: 'A', sequence: -1, error: { code: 'X', message_key: '', message: '', retryable: false } }), started('A'), { error: null, status: 'starting', sequence: 0, provider: 'p', model: 'm', detectedSourceLang: 'en', targetLang: 'zh-CN' }],
  ])('%s', (_name, before, event, expected) => {
    const frozen = Object.freeze({ ...before })
    const after = reduceTranslation(frozen, event)
    if (expected === 'same') expect(after).toBe(frozen)
    else expect(after).toEqual({ ...before, ...expected })
  })
})

describe('createBoundedSet', () => {
  it('forgets the oldest entries beyond its limit', () => {
    const set = createBoundedSet<string>(3)
    for (const id of ['a', 'b', 'c', 'd']) set.add(id)
    expect([set.has('a'), set.has('b'), set.has('d'), set.size]).toEqual([false, true, true, 3])
  })
})

const accepted = (id: string, over: Partial<TranslationAccepted> = {}): TranslationAccepted => ({
  request_id: id,
  detected_source_lang: 'en',
  target_lang: 'zh-CN',
  provider: 'openai',
  model: 'gpt',
  ...over,
})
const request = (text = 'hello') => ({ text, language: { mode: 'auto' as const, primary_target: 'zh-CN', secondary_target: 'en' } })

describe('useTranslationSession', () => {
  let replies: Deferred<TranslationAccepted>[]
  let cancels: unknown[]
  let cancelAnswer: boolean
  let shell: ReturnType<typeof installFakeShell>
  const scope = effectScope()
  let session: ReturnType<typeof useTranslationSession>
  const send = (event: TranslationEvent) => shell.emit('translation://event', event)

  beforeEach(() => {
    replies = []
    cancels = []
    cancelAnswer = false
    shell = installFakeShell({
      start_translation: () => {
        const d = deferred<TranslationAccepted>()
        replies.push(d)
        return d.promise
      },
      cancel_translation: (args) => {
        cancels.push(args.requestId)
        return cancelAnswer
      },
    })
    session = scope.run(() => useTranslationSession())!
  })
  afterEach(() => {
    session.dispose()
    removeFakeShell()
  })

  it('binds from the reply when the reply comes first, and still applies the later started event', async () => {
    const start = session.start(request())
    await flushPromises()
    expect(session.state.value.status).toBe('starting')
    replies[0].resolve(accepted('A'))
    await expect(start).resolves.toEqual(accepted('A'))
    expect(session.state.value).toMatchObject({ requestId: 'A', sequence: -1, provider: 'openai', model: 'gpt', detectedSourceLang: 'en', targetLang: 'zh-CN' })
    send(started('A', { provider: 'openai', model: 'gpt-x' }))
    send(chunk('A', 1, '你好'))
    expect(session.state.value).toMatchObject({ status: 'streaming', sequence: 1, model: 'gpt-x', content: '你好' })
    expect(session.isLoading.value).toBe(true)
  })

  it('holds a started event that comes before the reply and binds when the reply comes', async () => {
    const start = session.start(request())
    await flushPromises()
    send(started('A', { provider: 'from-event' }))
    send(chunk('A', 1, 'x'))
    expect(session.state.value.requestId).toBeNull()
    replies[0].resolve(accepted('A'))
    await start
    expect(session.state.value).toMatchObject({ status: 'streaming', requestId: 'A', sequence: 1, provider: 'from-event', content: 'x' })
  })

  it('an older request whose reply is pending cannot take the display from the newer one', async () => {
    const first = session.start(request('one'))
    await flushPromises()
    const second = session.start(request('two'))
    await flushPromises()
    // A's events arrive before either reply: held, never bound.
    send(started('A'))
    send(chunk('A', 1, 'old'))
    send(started('B'))
    replies[0].resolve(accepted('A'))
    await expect(first).rejects.toMatchObject({ code: 'TRANSLATION_CANCELLED', message: 'Translation request was replaced by a newer request' })
    expect(cancels).toEqual(['A'])
    replies[1].resolve(accepted('B'))
    await second
    send(cancelled('A'))
    send(chunk('A', 2, 'older'))
    send(chunk('B', 1, 'new'))
    send(completed('B', 2, 'new!'))
    expect(session.state.value).toMatchObject({ requestId: 'B', status: 'completed', content: 'new!' })
  })

  it('three quick starts: only the third is shown and the first two fail as cancelled', async () => {
    const results = [request('1'), request('2'), request('3')].map((r) => session.start(r).then(() => 'ok', (e) => e.code))
    await flushPromises()
    replies[1].resolve(accepted('B'))
    replies[0].resolve(accepted('A'))
    await flushPromises()
    send(started('A'))
    send(started('B'))
    send(started('C'))
    replies[2].resolve(accepted('C'))
    send(chunk('A', 1, 'a'))
    send(chunk('B', 1, 'b'))
    send(chunk('C', 1, 'c'))
    expect(await Promise.all(results)).toEqual(['TRANSLATION_CANCELLED', 'TRANSLATION_CANCELLED', 'ok'])
    expect(session.state.value).toMatchObject({ requestId: 'C', content: 'c', status: 'streaming' })
    expect(cancels.sort()).toEqual(['A', 'B'])
  })

  it('a newer start cancels the shown running request and drops its events', async () => {
    const first = session.start(request())
    await flushPromises()
    replies[0].resolve(accepted('A'))
    await first
    send(chunk('A', 1, 'partial'))
    const second = session.start(request('again'))
    await flushPromises()
    expect(cancels).toEqual(['A'])
    expect(session.state.value).toMatchObject({ status: 'starting', content: '', requestId: null })
    send(cancelled('A'))
    replies[1].resolve(accepted('B'))
    await second
    send(chunk('B', 1, 'fresh'))
    expect(session.state.value).toMatchObject({ requestId: 'B', content: 'fresh' })
  })

  it('stores a rejected newest start as failed or cancelled and passes it on', async () => {
    const start = session.start(request())
    await flushPromises()
    send(started('ghost'))
    replies[0].reject(new CommandRefusal({ code: 'NO_ACTIVE_PROVIDER', message_key: 'errors.noActiveProvider', message: '没有已启用的翻译服务商', retryable: false }))
    await expect(start).rejects.toMatchObject({ code: 'NO_ACTIVE_PROVIDER' })
    expect(session.state.value).toMatchObject({ status: 'failed', requestId: null, error: { code: 'NO_ACTIVE_PROVIDER' } })
    // The hold is gone: nothing was bound and a later event of an unknown request is reduced normally.
    const again = session.start(request())
    await flushPromises()
    replies[1].reject(new CommandRefusal({ code: 'TRANSLATION_CANCELLED', message_key: 'errors.translationCancelled', message: '翻译请求已被新请求替换', retryable: false }))
    await expect(again).rejects.toMatchObject({ code: 'TRANSLATION_CANCELLED' })
    expect(session.state.value.status).toBe('cancelled')
  })

  it('cancel applies a true reply only while the state still shows the same request', async () => {
    expect(await session.cancel()).toBe(false)
    const start = session.start(request())
    await flushPromises()
    replies[0].resolve(accepted('A'))
    await start
    cancelAnswer = true
    expect(await session.cancel()).toBe(true)
    expect(session.state.value.status).toBe('cancelled')
    send(cancelled('A'))
    expect(session.state.value.status).toBe('cancelled')
  })

  it('a true cancel reply that comes after a newer start changes nothing', async () => {
    const first = session.start(request())
    await flushPromises()
    replies[0].resolve(accepted('A'))
    await first
    const pending: ((v: boolean) => void)[] = []
    shell.answers.cancel_translation = () => new Promise<boolean>((resolve) => pending.push(resolve))
    const cancelling = session.cancel()
    await flushPromises()
    shell.answers.cancel_translation = () => false
    const second = session.start(request('next'))
    await flushPromises()
    replies[1].resolve(accepted('B'))
    await second
    pending[0](true)
    expect(await cancelling).toBe(false)
    expect(session.state.value).toMatchObject({ requestId: 'B', status: 'starting' })
  })

  // SUPERSEDED_LIMIT + 10 requests superseded in order R0, R1, ...: the ten oldest are forgotten. A later
  // request that comes back under one of those ids (a probe: the backend never reuses one) shows its
  // events only if its id was forgotten.
  it.each([
    ['forgets the oldest superseded ids beyond the limit', 'R9', 'x'],
    ['remembers the newest SUPERSEDED_LIMIT superseded ids', 'R10', ''],
  ])('%s', async (_name, probe, shown) => {
    const all: Promise<unknown>[] = []
    for (let i = 0; i < SUPERSEDED_LIMIT + 10; i += 1) {
      all.push(session.start(request(String(i))).catch(() => null))
      await flushPromises()
    }
    replies.forEach((d, i) => d.resolve(accepted(`R${i}`)))
    await Promise.all(all)
    expect(session.state.value.requestId).toBe(`R${SUPERSEDED_LIMIT + 9}`)
    const last = session.start(request('probe'))
    await flushPromises()
    replies.at(-1)!.resolve(accepted(probe))
    await last
    expect(cancels.length).toBe(SUPERSEDED_LIMIT + 10)
    send(chunk(probe, 1, 'x'))
    expect(session.state.value).toMatchObject({ requestId: probe, content: shown })
  })

  it('disposal cancels a loading request and makes a pending start a superseded one', async () => {
    const start = session.start(request())
    await flushPromises()
    session.dispose()
    expect(cancels).toEqual([null])
    replies[0].resolve(accepted('A'))
    await expect(start).rejects.toMatchObject({ code: 'TRANSLATION_CANCELLED' })
    expect(shell.listenerCount()).toBe(0)
  })
})
