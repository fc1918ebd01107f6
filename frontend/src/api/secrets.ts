import type { SecretChange } from './types'

// The key part of a profile update, from what was typed and whether the stored key should go.
export function toSecretChange(typedKey: string, clear: boolean): SecretChange {
  if (clear) return { action: 'clear' }
  const value = typedKey.trim()
  return value ? { action: 'replace', value } : { action: 'unchanged' }
}
