export interface InterfaceLocale {
  code: string
  name: string
}

export const interfaceLocales: readonly InterfaceLocale[] = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'en', name: 'English' },
]

export const DEFAULT_LOCALE = 'zh-CN'
export const LOCALE_STORAGE_KEY = 'app-locale'

export function readStoredLocale(): string {
  try {
    const stored = window.localStorage.getItem(LOCALE_STORAGE_KEY)
    return interfaceLocales.some((l) => l.code === stored) ? (stored as string) : DEFAULT_LOCALE
  } catch {
    return DEFAULT_LOCALE
  }
}

export function storeLocale(code: string): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, code)
  } catch {
    // Storage may be unavailable; the choice then lasts for this page only.
  }
}
