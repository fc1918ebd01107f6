import { describe, expect, it } from 'vitest'
import { describeError, errorCode, parseBracketError } from '@/lib/bracketError'
import {
  cachedBenchmarkModels,
  formatLatency,
  isLocalAddress,
  latencyLevel,
  mergeModelOptions,
  providerEnableProblem,
  providerUpdate,
  readActiveTab,
  speechEnableProblem,
  speechProviderUpdate,
  storeActiveTab,
  storeBenchmarkModels,
  type SpeechConfigForm,
} from '@/lib/providerSettings'
import { readStoredJson, writeStoredJson } from '@/lib/storedJson'

const memoryStorage = (seed: Record<string, string> = {}) => {
  const items = new Map(Object.entries(seed))
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  }
}
const throwingStorage = {
  getItem: () => {
    throw new Error('denied')
  },
  setItem: () => {
    throw new Error('quota')
  },
}

describe('parseBracketError', () => {
  it.each([
    ['[INVALID_PROVIDER_CONFIG] 启用远程服务商前必须配置 API Key', 'INVALID_PROVIDER_CONFIG', '启用远程服务商前必须配置 API Key'],
    ['[E1]   \n  line one\nline two  ', 'E1', 'line one\nline two'],
    ['[CODE_ONLY]   ', 'CODE_ONLY', '[CODE_ONLY]   '],
    ['[lower] text', null, '[lower] text'],
    [' [E1] leading blank', null, ' [E1] leading blank'],
    ['plain refusal', null, 'plain refusal'],
  ])('%j', (text, code, message) => {
    expect(parseBracketError(text)).toEqual({ code, message, raw: text })
  })

  it('reads an error object by its message and anything else as text', () => {
    const appError = { code: 'DB_OPERATION_FAILED', message_key: 'errors.db', message: '数据库读取失败', retryable: true }
    expect(parseBracketError(appError)).toEqual({ code: null, message: '数据库读取失败', raw: '数据库读取失败' })
    expect(parseBracketError(new Error('[NET] down'))).toEqual({ code: 'NET', message: 'down', raw: '[NET] down' })
    expect(parseBracketError({ message: '' }).raw).toBe('[object Object]')
    expect(parseBracketError(null)).toEqual({ code: null, message: '', raw: '' })
    expect(parseBracketError(undefined).raw).toBe('')
    expect(parseBracketError(42).raw).toBe('42')
  })

  it('describes by message and finds the code of an error record first', () => {
    expect(describeError('[X] ')).toBe('[X] ')
    expect(describeError('[X] why')).toBe('why')
    expect(errorCode({ code: 'INVALID_PROVIDER_CONFIG', message: '[OTHER] x' })).toBe('INVALID_PROVIDER_CONFIG')
    expect(errorCode('[EVENT_EMIT_FAILED] not sent')).toBe('EVENT_EMIT_FAILED')
    expect(errorCode('plain')).toBeNull()
  })
})

describe('stored JSON', () => {
  it('round-trips and reads missing, unreadable or failing storage as none', () => {
    const storage = memoryStorage({ bad: '{not json', ok: '"speech"' })
    expect(readStoredJson('ok', storage)).toBe('speech')
    expect(readStoredJson('bad', storage)).toBeNull()
    expect(readStoredJson('missing', storage)).toBeNull()
    expect(readStoredJson('ok', throwingStorage)).toBeNull()
    expect(readStoredJson('ok', null)).toBeNull()
    expect(writeStoredJson('k', { a: [1] }, storage)).toBe(true)
    expect(storage.items.get('k')).toBe('{"a":[1]}')
    expect(writeStoredJson('k', 1, throwingStorage)).toBe(false)
    const circular: Record<string, unknown> = {}
    circular.self = circular
    expect(writeStoredJson('k', circular, storage)).toBe(false)
    expect(writeStoredJson('k', undefined, storage)).toBe(false)
    expect(storage.items.get('k')).toBe('{"a":[1]}')
  })

  it('uses the page storage by default', () => {
    window.localStorage.clear()
    expect(writeStoredJson('x', ['a'])).toBe(true)
    expect(readStoredJson('x')).toEqual(['a'])
  })

  it.each([
    [undefined, 'general'],
    ['"history"', 'general'],
    ['speech', 'general'],
    ['"translation"', 'translation'],
  ])('active tab stored as %j opens %s', (stored, tab) => {
    const storage = memoryStorage(stored === undefined ? {} : { 'settings-active-tab-v1': stored })
    expect(readActiveTab(storage)).toBe(tab)
  })

  it('stores the tab as JSON text and survives a failing storage', () => {
    const storage = memoryStorage()
    storeActiveTab('speech', storage)
    expect(storage.items.get('settings-active-tab-v1')).toBe('"speech"')
    expect(() => storeActiveTab('speech', throwingStorage)).not.toThrow()
    expect(readActiveTab(throwingStorage)).toBe('general')
  })

  it('keeps one benchmark list per profile and reads odd values as none', () => {
    const storage = memoryStorage({ 'provider-model-benchmark-cache-v1': '["not", "an object"]' })
    expect(cachedBenchmarkModels('openai', storage)).toEqual([])
    storeBenchmarkModels('openai', ['a', 'b'], storage)
    storeBenchmarkModels('zhipu', ['c'], storage)
    expect(JSON.parse(storage.items.get('provider-model-benchmark-cache-v1')!)).toEqual({ openai: ['a', 'b'], zhipu: ['c'] })
    storage.items.set('provider-model-benchmark-cache-v1', '{"openai": ["a", 1], "zhipu": "c"}')
    expect(cachedBenchmarkModels('openai', storage)).toEqual([])
    expect(cachedBenchmarkModels('zhipu', storage)).toEqual([])
    expect(storeBenchmarkModels('x', ['m'], throwingStorage)).toBe(false)
  })
})

describe('model lists and addresses', () => {
  it('merges in order, trimmed, without blanks or repeats', () => {
    expect(mergeModelOptions(['A', 'B'], [' B ', 'C', ''], ['A'])).toEqual(['A', 'B', 'C'])
    expect(mergeModelOptions(undefined, null, [null, ' x '])).toEqual(['x'])
  })

  it.each([
    ['http://localhost:11434/api/chat', true],
    ['https://127.0.0.1/v1', true],
    ['http://[::1]:8080/v1/chat/completions', true],
    ['http://LOCALHOST:1', true],
    ['http://127.0.0.2/', false],
    ['https://api.openai.com/v1', false],
    ['localhost:8080', false],
    ['not a url', false],
    ['', false],
  ])('%s local=%s', (text, local) => {
    expect(isLocalAddress(text)).toBe(local)
  })
})

describe('checks before enabling', () => {
  const facts = { api_key_optional: false, api_key_configured: false, default_base_url: null as string | null }
  const config = { enabled: true, api_key: '', model: 'm', base_url: 'https://api.remote.test/v1' as string | null, clear_api_key: false }

  it.each([
    ['blank model', { model: '  ' }, {}, 'enableValidationModel'],
    ['no address anywhere', { base_url: null }, {}, 'enableValidationBaseUrl'],
    ['default address used', { base_url: null, api_key: 'k' }, { default_base_url: 'https://d.test' }, null],
    ['ftp scheme', { base_url: 'ftp://localhost/x' }, {}, 'enableValidationBaseUrlFormat'],
    ['capitalised HTTPS', { base_url: 'HTTPS://api.remote.test' }, {}, 'enableValidationBaseUrlFormat'],
    ['remote without key', {}, {}, 'enableValidationApiKey'],
    ['remote with a blank typed key', { api_key: '   ' }, {}, 'enableValidationApiKey'],
    ['remote with a typed key', { api_key: 'sk' }, {}, null],
    ['remote with a stored key', {}, { api_key_configured: true }, null],
    ['stored key about to be cleared', { clear_api_key: true }, { api_key_configured: true }, 'enableValidationApiKey'],
    ['clear flag but a typed key', { clear_api_key: true, api_key: 'sk' }, { api_key_configured: true }, null],
    ['optional key', {}, { api_key_optional: true }, null],
    ['localhost with port and path', { base_url: 'http://localhost:8080/v1/chat' }, {}, null],
    ['127.0.0.1', { base_url: 'http://127.0.0.1:9/x' }, {}, null],
    ['[::1]', { base_url: 'http://[::1]:9/x' }, {}, null],
  ])('translation: %s', (_name, over, factsOver, problem) => {
    const got = providerEnableProblem({ ...config, ...over }, { ...facts, ...factsOver })
    expect(got).toBe(problem ? `settings.providerConfig.${problem}` : null)
  })

  const speech: SpeechConfigForm = { ...config, voice: 'v', audio_format: 'wav' }
  it.each([
    ['blank model first', { model: '', voice: '' }, 'enableValidationModel'],
    ['blank voice before address and key', { voice: ' ', base_url: 'ftp://x' }, 'enableValidationVoice'],
    ['blank audio format', { audio_format: '' }, 'enableValidationAudioFormat'],
    ['no address', { base_url: null }, 'enableValidationBaseUrl'],
    ['bad scheme', { base_url: 'ws://x' }, 'enableValidationBaseUrlFormat'],
    ['remote without key', {}, 'enableValidationApiKey'],
    ['local without key', { base_url: 'http://127.0.0.1:5/v1' }, null],
  ])('speech: %s', (_name, over, problem) => {
    const got = speechEnableProblem({ ...speech, ...over }, facts)
    expect(got).toBe(problem ? `settings.speechConfig.${problem}` : null)
  })
})

describe('update records', () => {
  const base = { enabled: true, api_key: '', model: '  m1 ', base_url: null as string | null, clear_api_key: false }
  it.each([
    ['no key typed', {}, { action: 'unchanged' }],
    ['typed key, trimmed', { api_key: '  sk-1  ' }, { action: 'replace', value: 'sk-1' }],
    ['clear beats a typed key', { api_key: 'sk-1', clear_api_key: true }, { action: 'clear' }],
  ])('%s', (_name, over, secret) => {
    expect(providerUpdate('mine', { ...base, ...over })).toEqual({
      id: 'mine',
      active: true,
      model: 'm1',
      base_url: null,
      secret_change: secret,
    })
  })

  it('sends the speech voice trimmed with its case and the format lower-cased', () => {
    const update = speechProviderUpdate('xiaomi', { ...base, base_url: 'http://x', voice: ' Mimo_Default ', audio_format: ' WAV ' })
    expect(update).toMatchObject({ model: 'm1', voice: 'Mimo_Default', audio_format: 'wav', base_url: 'http://x' })
  })
})

describe('latency display', () => {
  it.each([
    [850, '0.85s', 'fast'],
    [999, '1.00s', 'fast'],
    [1000, '1.00s', 'medium'],
    [1200, '1.20s', 'medium'],
    [1999, '2.00s', 'medium'],
    [2000, '2.00s', 'slow'],
  ])('%d ms', (ms, text, level) => {
    expect(formatLatency(ms)).toBe(text)
    expect(latencyLevel(ms)).toBe(level)
  })
})
