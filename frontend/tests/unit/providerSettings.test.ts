import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type { ApiTestResponse, ProviderProfile, SpeechProviderProfile } from '@/api/types'
import { resetCataloguesForTests } from '@/i18n'
import { useSpeechProviderSettings } from '@/composables/useSpeechProviderSettings'
import { useTranslationProviderSettings } from '@/composables/useTranslationProviderSettings'
import { deferred } from './deferred'

const profile = (id: string, extra: Partial<ProviderProfile> = {}): ProviderProfile => ({
  id,
  display_name: id.toUpperCase(),
  active: false,
  model: 'm1',
  base_url: null,
  api_key_configured: false,
  available_models: ['A', 'B'],
  supports_base_url: true,
  is_preset: true,
  api_key_optional: false,
  default_base_url: `https://api.${id}.test/v1`,
  ...extra,
})

const ok = (id: string, model: string, ms = 100): ApiTestResponse => ({
  success: true,
  status_code: 200,
  response_time_ms: ms,
  raw_response: null,
  request_payload: null,
  error: null,
  provider: id,
  model,
})

// A backend stand-in that records every call in order.
function fakeClient(profiles: ProviderProfile[]) {
  const log: string[] = []
  let list = profiles
  const client = {
    listProviderProfiles: vi.fn(async () => {
      log.push('list')
      return list.map((p) => ({ ...p }))
    }),
    updateProviderProfile: vi.fn(async (update: unknown) => {
      log.push('update')
      return update && null
    }),
    createProviderProfile: vi.fn(async (_u: unknown) => {
      log.push('create')
    }),
    deleteProviderProfile: vi.fn(async (_id: string) => {
      log.push('delete')
    }),
    testProviderProfile: vi.fn(async (id: string, model?: string | null) => {
      log.push(`test ${id} ${model}`)
      return ok(id, model ?? '')
    }),
    listProviderModels: vi.fn(async (id: string) => {
      log.push(`models ${id}`)
      return { provider: id, models: [' B ', 'C', ''] }
    }),
  }
  return { client, log, setList: (next: ProviderProfile[]) => (list = next) }
}

function section(profiles: ProviderProfile[], extra: Record<string, unknown> = {}) {
  const fake = fakeClient(profiles)
  const notify = vi.fn()
  const loadErrors: string[] = []
  const s = useTranslationProviderSettings({
    client: fake.client as never,
    runtimeAvailable: () => true,
    notify,
    t: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    onLoadError: (d) => loadErrors.push(d),
    confirm: () => true,
    storage: null,
    ...extra,
  })
  return { s, notify, loadErrors, ...fake }
}

beforeEach(() => {
  window.localStorage.clear()
  resetCataloguesForTests()
})

describe('translation providers', () => {
  it('selects zhipu, or the first profile when there is none, and reports a failed list read', async () => {
    const { s, client, loadErrors } = section([profile('openai'), profile('zhipu')])
    await s.loadList()
    expect(s.selectedName.value).toBe('zhipu')
    const other = section([profile('openai'), profile('claude')])
    await other.s.loadList()
    expect(other.s.selectedName.value).toBe('openai')
    client.listProviderProfiles.mockRejectedValueOnce({ code: 'DB_OPERATION_FAILED', message: '读取失败' })
    await s.loadList()
    expect(loadErrors).toEqual(['读取失败'])
    expect(s.entries.value).toHaveLength(2)
  })

  it('checks before enabling: the switch stays off and nothing is sent', async () => {
    const { s, client, notify } = section([profile('zhipu')])
    await s.loadList()
    await s.setEnabled(true)
    expect(notify).toHaveBeenCalledWith('settings.providerConfig.enableValidationApiKey', 'error')
    expect(s.current.value!.config.enabled).toBe(false)
    expect(client.updateProviderProfile).not.toHaveBeenCalled()
  })

  it('enables a local profile without a key, sending only it, with the confirmation toast', async () => {
    const { s, client, notify } = section([
      profile('zhipu', { active: true, api_key_configured: true }),
      profile('mine', { is_preset: false, base_url: 'http://[::1]:8080/v1/chat' }),
    ])
    await s.loadList()
    s.selectedName.value = 'mine'
    await s.setEnabled(true)
    expect(client.updateProviderProfile).toHaveBeenCalledWith({
      id: 'mine',
      active: true,
      model: 'm1',
      base_url: 'http://[::1]:8080/v1/chat',
      secret_change: { action: 'unchanged' },
    })
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.configSaved {"provider":"MINE"}', 'info')
  })

  it('empties the key field after any save that reached the backend, keeps it when the check refuses', async () => {
    const { s, client, notify } = section([profile('openai')])
    await s.loadList()
    const entry = () => s.current.value!
    entry().config.enabled = true
    entry().config.model = ' '
    entry().config.api_key = 'sk-typed'
    expect(await s.save(true)).toBe(false)
    expect(entry().config.api_key).toBe('sk-typed')

    entry().config.model = 'gpt'
    client.updateProviderProfile.mockRejectedValueOnce({ code: 'INVALID_PROVIDER_CONFIG', message: '远程 API 地址必须使用 HTTPS' })
    client.listProviderProfiles.mockRejectedValueOnce('list down') // the form must still forget the key
    expect(await s.save(true)).toBe(false)
    expect(notify).toHaveBeenLastCalledWith('远程 API 地址必须使用 HTTPS', 'error')
    expect(entry().config.api_key).toBe('')

    entry().config.api_key = 'sk-2'
    entry().config.clear_api_key = true
    client.updateProviderProfile.mockRejectedValueOnce('[SECRET_STORE_FAILED] keyring locked')
    expect(await s.save(true)).toBe(false)
    expect(client.updateProviderProfile).toHaveBeenLastCalledWith(expect.objectContaining({ secret_change: { action: 'clear' } }))
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.saveFailed：keyring locked', 'error')
    expect([entry().config.api_key, entry().config.clear_api_key]).toEqual(['', false])
  })

  it('tests without saving when no key is typed, and saves first when one is', async () => {
    const { s, log, notify } = section([profile('openai', { api_key_configured: true })])
    await s.loadList()
    log.length = 0
    s.current.value!.config.model = '  gpt-x  '
    await s.testConnection()
    expect(log).toEqual(['test openai gpt-x'])
    expect(notify).toHaveBeenLastCalledWith('OPENAI settings.providerConfig.connectionSuccess', 'info')

    log.length = 0
    s.current.value!.config.api_key = 'sk-new'
    await s.testConnection()
    expect(log).toEqual(['update', 'list', 'test openai gpt-x'])
    expect(notify.mock.calls.map((c) => c[0])).toContain('settings.providerConfig.configSaved {"provider":"OPENAI"}')
  })

  it('a failed test call becomes a substitute result', async () => {
    const { s, client, notify } = section([profile('openai')])
    await s.loadList()
    s.current.value!.config.model = ' m2 '
    client.testProviderProfile.mockRejectedValueOnce('[PROVIDER_TIMEOUT] timed out')
    await s.testConnection()
    expect(s.testResult.value).toEqual({
      success: false,
      status_code: 0,
      response_time_ms: 0,
      raw_response: null,
      request_payload: null,
      error: 'timed out',
      provider: 'openai',
      model: ' m2 ',
    })
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.testFailed：timed out', 'error')
  })

  it('shows a test result only under the profile it was started for', async () => {
    const { s, client } = section([profile('openai'), profile('zhipu')])
    await s.loadList()
    s.selectedName.value = 'openai'
    const answer = deferred<ApiTestResponse>()
    client.testProviderProfile.mockReturnValueOnce(answer.promise)
    const running = s.testConnection()
    await flushPromises()
    s.selectedName.value = 'zhipu'
    answer.resolve(ok('openai', 'm1'))
    await running
    expect(s.testResult.value).toBeNull()
    s.selectedName.value = 'openai'
    await flushPromises()
    expect(s.testResult.value).toBeNull() // switching tabs clears it
  })

  it('fetches models after a quiet save and merges suggestions', async () => {
    const { s, log, notify, client } = section([profile('openai', { model: 'A' })])
    await s.loadList()
    log.length = 0
    await s.fetchModels()
    expect(log).toEqual(['update', 'list', 'models openai'])
    expect(notify.mock.calls).toEqual([['settings.providerConfig.fetchModelsSuccess {"count":3,"provider":"OPENAI"}', 'info']])
    expect(s.modelOptions.value).toEqual(['A', 'B', 'C'])
    // What is being typed is not a suggestion of its own (the list would just repeat it).
    s.current.value!.config.model = 'gpt-typed'
    expect(s.modelOptions.value).toEqual(['A', 'B', 'C'])

    client.listProviderModels.mockRejectedValueOnce({ code: 'INVALID_PROVIDER_CONFIG', message: '需要 API Key' })
    await s.fetchModels()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.fetchModelsFailed：需要 API Key', 'error')
    client.listProviderModels.mockResolvedValueOnce({ provider: 'openai', models: [] })
    await s.fetchModels()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.fetchModelsEmpty {"provider":"OPENAI"}', 'error')
    expect(s.fetchingName.value).toBeNull()
  })

  it('an enabled profile without a key stops the fetch at the check', async () => {
    const { s, log, notify } = section([profile('openai', { active: true, api_key_configured: true })])
    await s.loadList()
    s.current.value!.config.clear_api_key = true
    log.length = 0
    await s.fetchModels()
    expect(log).toEqual([])
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.enableValidationApiKey', 'error')
  })

  it('benchmarks distinct trimmed models strictly one after another and caches them', async () => {
    const storage = new Map<string, string>()
    const store = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) }
    const { s, client } = section([profile('openai', { model: 'm0' })], { storage: store })
    await s.loadList()
    s.openBenchmark()
    expect(s.benchmarkRows.value).toEqual(['m0'])
    s.benchmarkRows.value = ['  gpt-a ', 'gpt-a', '', 'gpt-b']
    const answers = [deferred<ApiTestResponse>(), deferred<ApiTestResponse>()]
    let n = 0
    client.testProviderProfile.mockImplementation(() => answers[n++].promise)
    const run = s.startBenchmark()
    await flushPromises()
    expect(client.testProviderProfile.mock.calls).toEqual([['openai', 'gpt-a']])
    expect(s.benchmarkRunning.value).toBe(true)
    answers[0].resolve(ok('openai', 'gpt-a', 999))
    await flushPromises()
    expect(client.testProviderProfile.mock.calls).toEqual([['openai', 'gpt-a'], ['openai', 'gpt-b']])
    expect(s.benchmarkResults.value).toHaveLength(1)
    answers[1].reject('[NETWORK_ERROR] refused')
    await run
    expect(s.benchmarkResults.value.map((r) => [r.model, r.success, r.error, r.provider])).toEqual([
      ['gpt-a', true, null, 'openai'],
      ['gpt-b', false, 'refused', 'OPENAI'],
    ])
    expect(s.benchmarkOpen.value).toBe(false)
    expect(JSON.parse(storage.get('provider-model-benchmark-cache-v1')!)).toEqual({ openai: ['gpt-a', 'gpt-b'] })
    s.openBenchmark()
    expect(s.benchmarkRows.value).toEqual(['m0', 'gpt-a', 'gpt-b'])
  })

  it('refuses a benchmark without models or without its profile', async () => {
    const { s, notify, client } = section([profile('openai', { model: '' })])
    await s.loadList()
    s.openBenchmark()
    expect(s.benchmarkRows.value).toEqual([''])
    s.removeBenchmarkRow(0)
    expect(s.benchmarkRows.value).toEqual([''])
    await s.startBenchmark()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.noModelForBenchmark', 'error')
    s.benchmarkName.value = 'gone'
    await s.startBenchmark()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.benchmarkProviderMissing', 'error')
    expect(client.testProviderProfile).not.toHaveBeenCalled()
  })

  it('creates a trimmed disabled profile without a key and selects it; a refusal keeps the form', async () => {
    const { s, client, notify, setList } = section([profile('zhipu')])
    await s.loadList()
    s.openCreate()
    s.createForm.value = { providerName: '  mine ', model: ' m ', baseUrl: '  ' }
    setList([profile('zhipu'), profile('mine', { is_preset: false })])
    await s.createProfile()
    expect(client.createProviderProfile).toHaveBeenCalledWith({
      id: 'mine',
      active: false,
      model: 'm',
      base_url: null,
      secret_change: { action: 'unchanged' },
    })
    expect([s.selectedName.value, s.createOpen.value]).toEqual(['mine', false])
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.providerCreated {"provider":"mine"}', 'info')

    s.openCreate()
    s.createForm.value = { providerName: 'mine', model: 'm2', baseUrl: 'http://x' }
    client.createProviderProfile.mockRejectedValueOnce({ code: 'INVALID_PROVIDER_CONFIG', message: '已存在同名服务商，请换一个名称' })
    await s.createProfile()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.createFailed：已存在同名服务商，请换一个名称', 'error')
    expect(s.createOpen.value).toBe(true)
    expect(s.createForm.value.model).toBe('m2')

    s.createForm.value = { providerName: ' ', model: 'm', baseUrl: '' }
    await s.createProfile()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.providerNameRequired', 'error')
    s.createForm.value = { providerName: 'n', model: ' ', baseUrl: '' }
    await s.createProfile()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.enableValidationModel', 'error')
    expect(client.createProviderProfile).toHaveBeenCalledTimes(2)
  })

  it('re-reads the list after a stored create or delete whose event failed', async () => {
    const { s, client, setList } = section([profile('zhipu')])
    await s.loadList()
    s.openCreate()
    s.createForm.value = { providerName: 'mine', model: 'm', baseUrl: '' }
    setList([profile('zhipu'), profile('mine', { is_preset: false })])
    client.createProviderProfile.mockRejectedValueOnce({ code: 'EVENT_EMIT_FAILED', message: '事件发送失败' })
    await s.createProfile()
    expect(s.entries.value.map((e) => e.name)).toEqual(['zhipu', 'mine'])
    expect([s.selectedName.value, s.createOpen.value]).toEqual(['mine', false])

    setList([profile('zhipu')])
    client.deleteProviderProfile.mockRejectedValueOnce('[EVENT_EMIT_FAILED] 事件发送失败')
    await s.deleteCurrent()
    expect(s.entries.value.map((e) => e.name)).toEqual(['zhipu'])
    expect(s.selectedName.value).toBe('zhipu')

    // Any other delete failure leaves the list as it was.
    const calls = client.listProviderProfiles.mock.calls.length
    client.deleteProviderProfile.mockRejectedValueOnce('[DB_OPERATION_FAILED] locked')
    s.selectedName.value = 'zhipu'
    await s.deleteCurrent() // a preset: nothing happens
    expect(client.deleteProviderProfile).toHaveBeenCalledTimes(1)
    expect(client.listProviderProfiles.mock.calls.length).toBe(calls)
  })

  it('deletes only after confirmation', async () => {
    const confirm = vi.fn(() => false)
    const { s, client, notify } = section([profile('zhipu'), profile('mine', { is_preset: false })], { confirm })
    await s.loadList()
    s.selectedName.value = 'mine'
    await s.deleteCurrent()
    expect(confirm).toHaveBeenCalledWith('settings.providerConfig.deleteConfirm {"provider":"MINE"}')
    expect(client.deleteProviderProfile).not.toHaveBeenCalled()
    confirm.mockReturnValue(true)
    client.deleteProviderProfile.mockRejectedValueOnce('[DB_OPERATION_FAILED] locked')
    await s.deleteCurrent()
    expect(notify).toHaveBeenLastCalledWith('settings.providerConfig.deleteFailed：locked', 'error')
  })

  it('does nothing outside the application', async () => {
    const { s, client } = section([profile('zhipu')], { runtimeAvailable: () => false })
    await s.loadList()
    await s.save(true)
    await s.testConnection()
    await s.fetchModels()
    expect(client.listProviderProfiles).not.toHaveBeenCalled()
  })
})

describe('speech providers', () => {
  const speechProfile = (id: string, extra: Partial<SpeechProviderProfile> = {}): SpeechProviderProfile => ({
    id,
    display_name: id.toUpperCase(),
    active: false,
    model: 'tts',
    base_url: null,
    voice: 'v',
    audio_format: 'wav',
    api_key_configured: true,
    api_key_optional: false,
    default_base_url: 'https://api.speech.test/v1',
    default_model: 'tts-default',
    ...extra,
  })

  function speechSection(profiles: SpeechProviderProfile[]) {
    const log: string[] = []
    const client = {
      listSpeechProviderProfiles: vi.fn(async () => {
        log.push('list')
        return profiles.map((p) => ({ ...p }))
      }),
      updateSpeechProviderProfile: vi.fn(async (_u: unknown) => {
        log.push('update')
      }),
      testSpeechProviderProfile: vi.fn(async (id: string, model?: string | null) => {
        log.push(`test ${id} ${model}`)
        return ok(id, model ?? '')
      }),
      listSpeechProviderModels: vi.fn(async (id: string) => {
        log.push(`models ${id}`)
        return { provider: id, models: ['x'] }
      }),
    }
    const notify = vi.fn()
    const s = useSpeechProviderSettings({
      client: client as never,
      runtimeAvailable: () => true,
      notify,
      t: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    })
    return { s, client, notify, log }
  }

  it('sends the format lower-cased and the voice trimmed, and prefixes every save failure', async () => {
    const { s, client, notify } = speechSection([speechProfile('xiaomi')])
    await s.loadList()
    Object.assign(s.current.value!.config, { audio_format: ' WAV ', voice: ' Mimo ', model: ' tts-2 ', api_key: ' k ' })
    await s.save(true)
    expect(client.updateSpeechProviderProfile).toHaveBeenCalledWith({
      id: 'xiaomi',
      active: false,
      model: 'tts-2',
      base_url: null,
      voice: 'Mimo',
      audio_format: 'wav',
      secret_change: { action: 'replace', value: 'k' },
    })
    expect(s.current.value!.config.api_key).toBe('')
    client.updateSpeechProviderProfile.mockRejectedValueOnce({ code: 'INVALID_PROVIDER_CONFIG', message: '音色不能为空' })
    await s.save(true)
    expect(notify).toHaveBeenLastCalledWith('settings.speechConfig.saveFailed：音色不能为空', 'error')
  })

  it('checks the voice before the address and key when enabling', async () => {
    const { s, client, notify } = speechSection([speechProfile('xiaomi', { voice: ' ', api_key_configured: false })])
    await s.loadList()
    await s.setEnabled(true)
    expect(notify).toHaveBeenLastCalledWith('settings.speechConfig.enableValidationVoice', 'error')
    expect(client.updateSpeechProviderProfile).not.toHaveBeenCalled()
  })

  it('selects the first profile without xiaomi, suggests fetched then default then current models', async () => {
    const { s, log } = speechSection([speechProfile('other', { model: ' tts-default ' })])
    await s.loadList()
    expect(s.selectedName.value).toBe('other')
    await s.fetchModels()
    expect(log).toEqual(['list', 'update', 'list', 'models other'])
    expect(s.modelOptions.value).toEqual(['x', 'tts-default'])
    s.current.value!.config.model = 'tts-typed'
    expect(s.modelOptions.value).toEqual(['x', 'tts-default'])
  })

  it('tests with the trimmed model and keeps the result under its own profile', async () => {
    const { s, client } = speechSection([speechProfile('xiaomi'), speechProfile('other')])
    await s.loadList()
    const answer = deferred<ApiTestResponse>()
    client.testSpeechProviderProfile.mockReturnValueOnce(answer.promise)
    s.current.value!.config.model = ' tts '
    const running = s.testConnection()
    await flushPromises()
    expect(client.testSpeechProviderProfile).toHaveBeenCalledWith('xiaomi', 'tts')
    s.selectedName.value = 'other'
    answer.resolve(ok('xiaomi', 'tts'))
    await running
    expect(s.testResult.value).toBeNull()
  })
})
