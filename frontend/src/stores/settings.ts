import { defineStore } from 'pinia'

export const useSettingsStore = defineStore('settings', {
  state: () => ({
    theme: 'dark',
    primaryTarget: 'zh-CN',
    secondaryTarget: 'en',
    locale: 'zh-CN',
  }),
  actions: {
    setTheme(value: string) {
      this.theme = value
    },
    setPrimaryTarget(value: string) {
      this.primaryTarget = value
    },
    setSecondaryTarget(value: string) {
      this.secondaryTarget = value
    },
    setLocale(value: string) {
      this.locale = value
    },
  },
})
