import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { createCatalogues } from '@/i18n'

type Tree = { [key: string]: string | Tree }
const load = (name: string): Tree =>
  JSON.parse(readFileSync(resolve(__dirname, `../../src/i18n/locales/${name}.json`), 'utf8'))

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key
    if (typeof value === 'string') out.set(path, value)
    else for (const [k, v] of flatten(value, path)) out.set(k, v)
  }
  return out
}

const zh = flatten(load('zh-CN'))
const en = flatten(load('en'))
// The agreed key list and the texts that must stand exactly as written.
const contract: { keys: string[]; texts: Record<string, [string, string]> } = JSON.parse(
  readFileSync(resolve(__dirname, 'catalogueContract.json'), 'utf8'),
)
const sorted = (keys: Iterable<string>) => [...keys].sort()

describe('catalogue keys', () => {
  it('holds the same keys in both languages', () => {
    expect(sorted(en.keys())).toEqual(sorted(zh.keys()))
  })

  it('holds exactly the agreed keys, each agreed once', () => {
    expect(new Set(contract.keys).size).toBe(contract.keys.length)
    expect(sorted(zh.keys())).toEqual(sorted(contract.keys))
  })

  it('holds every agreed text verbatim in both languages', () => {
    const mismatches = Object.entries(contract.texts).filter(
      ([key, [zhText, enText]]) => zh.get(key) !== zhText || en.get(key) !== enText,
    )
    expect(mismatches).toEqual([])
  })

  it('uses dotted lower-camel-case paths and leaves no text empty', () => {
    for (const [key, text] of [...zh, ...en]) {
      expect(key).toMatch(/^[a-z][a-zA-Z]*(\.[a-z][a-zA-Z]*)+$/)
      expect(text.length).toBeGreaterThan(0)
    }
  })

  it('uses the same placeholders in both languages', () => {
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    for (const [key, text] of zh) expect(names(en.get(key)!), key).toEqual(names(text))
  })
})

describe('translation function', () => {
  const i18n = createCatalogues('zh-CN')
  const t = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})
  const setLocale = (code: string) => ((i18n.global.locale as unknown as { value: string }).value = code)

  it('resolves every agreed key in each language without falling back', () => {
    for (const locale of ['zh-CN', 'en'] as const) {
      expect(contract.keys.filter((key) => !i18n.global.te(key, locale)), locale).toEqual([])
    }
  })

  it('renders every text without a placeholder exactly as written', () => {
    for (const [locale, table] of [
      ['zh-CN', zh],
      ['en', en],
    ] as const) {
      setLocale(locale)
      for (const [key, text] of table) if (!text.includes('{')) expect(t(key), key).toBe(text)
    }
  })

  it.each([
    ['zh-CN', 'startupError.title', 'Tervia Translator 无法完成初始化'],
    ['en', 'startupError.title', 'Tervia Translator could not initialize'],
    ['zh-CN', 'translator.inputPlaceholder', '输入要翻译的文本（Enter 翻译，Shift+Enter 换行）'],
    ['en', 'settings.providerConfig.deleteConfirm', 'Delete provider "{provider}"?'],
    ['en', 'settings.providerConfig.modelSpeedEmpty', 'Run "Benchmark Models" to see per-model response times'],
    ['en', 'settings.language.howItWorksDesc', 'Translates to "Primary Language" by default; when source is detected as "Primary Language", translates to "Secondary Language".'],
    ['zh-CN', 'permissions.steps.open.desc', '点击上方“打开系统设置”，进入“隐私与安全性 → 辅助功能”。'],
    ['en', 'about.update.upToDate', "You're up to date"],
    ['zh-CN', 'settings.providerConfig.modelLatencyLegend', '绿色 <1s，黄色 1-2s，红色 >2s'],
  ])('%s %s is written verbatim', (locale, key, text) => {
    expect((locale === 'zh-CN' ? zh : en).get(key)).toBe(text)
  })

  it('fills named placeholders', () => {
    setLocale('en')
    expect(t('history.appLogs.total', { count: 3 })).toBe('3 logs total')
    expect(t('settings.providerConfig.deleteConfirm', { provider: 'x' })).toBe('Delete provider "x"?')
    expect(t('settings.providerConfig.fetchModelsSuccess', { provider: 'OpenAI', count: 5 })).toBe('Fetched 5 models from OpenAI')
    setLocale('zh-CN')
    expect(t('history.appLogs.total', { count: 3 })).toBe('共 3 条日志')
    expect(t('translator.unsupportedAudioFormat', { format: 'ogg' })).toBe('不支持播放该音频格式：ogg')
  })

  it('joins the auto-refresh state with a blank only in English', () => {
    setLocale('en')
    expect(t('history.appLogs.autoRefresh') + t('history.appLogs.enabled')).toBe('Auto refresh enabled')
    setLocale('zh-CN')
    expect(t('history.appLogs.autoRefresh') + t('history.appLogs.disabled')).toBe('自动刷新已关闭')
  })

  it('falls back to zh-CN for an unknown locale and shows an unknown key as its path', () => {
    setLocale('fr')
    expect(t('common.retry')).toBe('重试')
    expect(t('no.such.key')).toBe('no.such.key')
  })
})
