import type { AppPreferences } from '@/api/types'
import { useSettingsStore } from '@/stores/settings'
import { catalogues } from '@/i18n'
import { DEFAULT_LOCALE } from './locale'

const orDefault = (value: string | null | undefined, fallback: string): string => (value ? value : fallback)

export function applyTheme(theme: string): void {
  document.documentElement.classList.toggle('dark', (theme || 'dark') === 'dark')
}

// Applies saved preferences to this page: store, interface language and theme. Saves nothing.
export function applyPreferences(preferences: Partial<AppPreferences>): void {
  const store = useSettingsStore()
  const theme = orDefault(preferences.theme, 'dark')
  const locale = orDefault(preferences.locale, DEFAULT_LOCALE)
  store.setTheme(theme)
  store.setPrimaryTarget(orDefault(preferences.primary_target, 'zh-CN'))
  store.setSecondaryTarget(orDefault(preferences.secondary_target, 'en'))
  store.setLocale(locale)
  ;(catalogues().global.locale as unknown as { value: string }).value = locale
  applyTheme(theme)
}
