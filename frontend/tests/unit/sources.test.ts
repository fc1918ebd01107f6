import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, resolve } from 'node:path'

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

describe('page sources', () => {
  it('never renders a text as HTML', () => {
    const offenders = files(resolve(__dirname, '../../src')).filter((f) => /\.(vue|ts)$/.test(f) && /v-html|innerHTML/.test(readFileSync(f, 'utf8')))
    expect(offenders).toEqual([])
  })
})
