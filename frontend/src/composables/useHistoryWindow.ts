// The history window's behaviour around the pager: the one open entry, copying, deleting and clearing with
// their toasts, retrying a failed load, and the refreshes on showing.
import { onBeforeUnmount, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { notify as defaultNotify, type ToastType } from '@/lib/toast'
import { useHistoryPager, type HistoryClient } from './useHistoryPager'
import { useRefreshOnShow } from './useRefreshOnShow'
import type { CommandClient } from '@/api/commandClient'
import type { HistoryEntry } from '@/api/types'

export interface HistoryWindowOptions {
  client?: HistoryClient & Pick<CommandClient, 'listenWindowFocus'>
  notify?: (message: string, type?: ToastType) => void
  writeClipboard?: (text: string) => Promise<void>
  insideShell?: () => boolean
  pageSize?: number
}

const clipboardWrite = (text: string) => navigator.clipboard.writeText(text)

export function useHistoryWindow(options: HistoryWindowOptions = {}) {
  const { t } = useI18n()
  const notify = options.notify ?? defaultNotify
  const writeClipboard = options.writeClipboard ?? clipboardWrite
  const pager = useHistoryPager({ client: options.client, pageSize: options.pageSize })
  const expandedId = ref<number | null>(null)

  function toggle(id: number) {
    expandedId.value = expandedId.value === id ? null : id
  }

  async function copy(entry: HistoryEntry) {
    try {
      await writeClipboard(entry.translated_text)
      notify(t('common.copied'), 'info')
    } catch {
      notify(t('translator.copyFailed'), 'error')
    }
  }

  async function remove(id: number) {
    if (pager.isMutating.value) return
    if (await pager.deleteEntry(id)) {
      if (expandedId.value === id) expandedId.value = null
      notify(t('history.translationHistory.deleted'), 'info')
    } else {
      notify(t('history.translationHistory.deleteFailed'), 'error')
    }
  }

  async function clearAll() {
    if (pager.isMutating.value) return
    if (await pager.clearAll()) notify(t('history.storageManagement.cleared'), 'info')
    else notify(t('history.storageManagement.clearFailed'), 'error')
  }

  function retry() {
    pager.clearLoadError()
    void pager.refresh()
  }

  useRefreshOnShow(pager.refresh, { windowLabel: 'history', client: options.client, insideShell: options.insideShell })
  onBeforeUnmount(() => pager.dispose())

  return { ...pager, expandedId, toggle, copy, remove, clearAll, retry }
}
