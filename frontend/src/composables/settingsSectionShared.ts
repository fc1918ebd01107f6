// What the two provider sections of the settings window share: collaborators with defaults, the
// substitute record of a failed request, and the "prefix：description" toast text.
import { commandClient } from '@/api/commandClient'
import { isInsideShell } from '@/api/shell'
import type { ApiTestResponse } from '@/api/types'
import { catalogues } from '@/i18n'
import { describeError } from '@/lib/bracketError'
import { notify as toast, type ToastType } from '@/lib/toast'

export type Translate = (key: string, values?: Record<string, unknown>) => string

export interface SectionOptions {
  client?: typeof commandClient
  runtimeAvailable?: () => boolean
  notify?: (message: string, type?: ToastType) => void
  t?: Translate
  onLoadError?: (description: string) => void
}

export function sectionDefaults(options: SectionOptions) {
  return {
    client: options.client ?? commandClient,
    inside: options.runtimeAvailable ?? isInsideShell,
    notify: options.notify ?? toast,
    t: options.t ?? ((key: string, values?: Record<string, unknown>) => catalogues().global.t(key, values ?? {})),
    onLoadError: options.onLoadError ?? (() => {}),
  }
}

export function failureRecord(error: unknown, provider: string, model: string): ApiTestResponse {
  return {
    success: false,
    status_code: 0,
    response_time_ms: 0,
    raw_response: null,
    request_payload: null,
    error: describeError(error),
    provider,
    model,
  }
}

export const withDescription = (prefix: string, error: unknown) => `${prefix}：${describeError(error)}`

// A test result remembers the profile it was started for, so it never shows under another one.
export interface TaggedResult {
  name: string
  result: ApiTestResponse
}
