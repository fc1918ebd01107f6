// Runs every headless-Chromium suite (tests/browser/suites/*.mjs, one per window plus the page shell)
// against the built pages. `node run.mjs name…` runs only the named suites.
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { browser, finish } from './harness.mjs'

const dir = join(import.meta.dirname, 'suites')
const wanted = process.argv.slice(2)
const suites = readdirSync(dir)
  .filter((f) => f.endsWith('.mjs'))
  .sort()
  .filter((f) => !wanted.length || wanted.includes(f.replace(/\.mjs$/, '')))
try {
  for (const file of suites) {
    const { default: suite } = await import(join(dir, file))
    await suite()
  }
} finally {
  await browser.close()
}
const { passed, failed } = finish()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
