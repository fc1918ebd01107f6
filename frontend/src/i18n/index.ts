import { createI18n } from 'vue-i18n'
import zhCN from './locales/zh-CN.json'
import en from './locales/en.json'
import { DEFAULT_LOCALE, readStoredLocale } from '@/lib/locale'

export type MessageSchema = typeof zhCN

export function createCatalogues(locale: string = readStoredLocale()) {
  return createI18n<[MessageSchema], 'zh-CN' | 'en', false>({
    legacy: false,
    globalInjection: true,
    locale,
    fallbackLocale: DEFAULT_LOCALE,
    messages: { 'zh-CN': zhCN, en },
    missingWarn: false,
    fallbackWarn: false,
  })
}

// The page's one catalogue instance; created at first use so tests can start from a clean storage.
let instance: ReturnType<typeof createCatalogues> | undefined

export function catalogues() {
  instance ??= createCatalogues()
  return instance
}

export function resetCataloguesForTests(): void {
  instance = undefined
}
