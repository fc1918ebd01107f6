// Contrast of the page shell's colour tokens in both themes, measured in the browser: small status texts
// reach 4.5:1 and controls (a switch's track, a field's border) 3:1 against what they are drawn on. Each
// probe is a little tree of the classes the pages use; colours are read back through a canvas, so alpha
// layers are composed as the browser draws them.
import { check, preferences, ready } from '../harness.mjs'

// [what, the layers from the outermost background inwards, the classes that paint the foreground, its kind,
// its data-state]. A kind of 'text' reads the colour, 'fill' the background, 'border' the border colour.
// The switch's track, as the switch control paints it.
const SWITCH = 'data-[state=checked]:bg-primary data-[state=unchecked]:bg-input'
const probes = [
  ['key-configured text', ['bg-card'], 'text-xs text-emerald-600 dark:text-emerald-400', 'text'],
  ['test success text', ['bg-card'], 'text-sm text-emerald-600 dark:text-emerald-400', 'text'],
  ['medium latency text', ['bg-card'], 'text-xs text-amber-600 dark:text-amber-400', 'text'],
  ['granted pill text', ['bg-card', 'bg-green-500/10'], 'text-xs text-green-700 dark:text-green-400', 'text'],
  ['re-add step text', ['bg-card', 'bg-amber-500/10'], 'text-xs text-amber-700 dark:text-amber-400', 'text'],
  ['log INFO level', ['bg-background', 'bg-muted/50'], 'text-xs text-green-600 dark:text-green-400', 'text'],
  ['log DEBUG level', ['bg-background', 'bg-muted/50'], 'text-xs text-yellow-500 dark:text-yellow-400', 'text'],
  ['muted text on a card', ['bg-card'], 'text-xs text-muted-foreground', 'text'],
  ['muted text on the page', ['bg-background'], 'text-xs text-muted-foreground', 'text'],
  ['muted text on muted', ['bg-background', 'bg-muted'], 'text-xs text-muted-foreground', 'text'],
  ['destructive text', ['bg-card'], 'text-xs text-destructive', 'text'],
  ['switch off on a card', ['bg-card'], SWITCH, 'fill', 'unchecked'],
  ['switch off on the page', ['bg-background'], SWITCH, 'fill', 'unchecked'],
  ['switch on on a card', ['bg-card'], SWITCH, 'fill', 'checked'],
  ['field border on the page', ['bg-background'], 'border border-input', 'border'],
  ['field border on a card', ['bg-card'], 'border border-input', 'border'],
]
const TEXT = 4.5
const CONTROL = 3

function measure(probes) {
  const canvas = document.createElement('canvas')
  canvas.width = canvas.height = 1
  const ctx = canvas.getContext('2d', { willReadFrequently: true })
  // Paints the colours in order on one pixel and reads the result (alpha composed as drawn).
  const paint = (colors) => {
    ctx.clearRect(0, 0, 1, 1)
    ctx.fillStyle = '#000'
    ctx.fillRect(0, 0, 1, 1)
    for (const c of colors) {
      ctx.fillStyle = c
      ctx.fillRect(0, 0, 1, 1)
    }
    return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)]
  }
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const s = v / 255
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const out = []
  for (const theme of ['light', 'dark']) {
    const root = document.createElement('div')
    if (theme === 'dark') root.className = 'dark'
    document.body.appendChild(root)
    for (const [name, layers, fg, kind, state] of probes) {
      let parent = root
      const backgrounds = []
      for (const layer of layers) {
        const el = document.createElement('div')
        el.className = layer
        parent.appendChild(el)
        backgrounds.push(getComputedStyle(el).backgroundColor)
        parent = el
      }
      const el = document.createElement('span')
      el.className = fg
      if (state) el.dataset.state = state
      el.textContent = 'x'
      parent.appendChild(el)
      const style = getComputedStyle(el)
      const color = kind === 'text' ? style.color : kind === 'fill' ? style.backgroundColor : style.borderTopColor
      // A class missing from the built style sheet would leave nothing painted to measure.
      if (/^rgba\(0, 0, 0, 0\)$|^transparent$/.test(color)) throw new Error(`${name}: "${fg}" paints nothing`)
      const under = paint(backgrounds)
      const over = paint([...backgrounds, color])
      out.push({ theme, name, kind, ratio: ratio(under, over) })
    }
    root.remove()
  }
  return out
}

export default async function () {
  const config = { startup: ready, locale: 'zh-CN', preferences: preferences('zh-CN', 'light'), answers: { get_logs: [] } }
  await check('contrast-tokens-both-themes', config, '/logs', async (page) => {
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: 10000 })
    const results = await page.evaluate(measure, probes)
    const low = results.filter((r) => r.ratio < (r.kind === 'text' ? TEXT : CONTROL))
    console.log(results.map((r) => `       ${r.theme.padEnd(5)} ${r.ratio.toFixed(2).padStart(5)}:1  ${r.name}`).join('\n'))
    if (low.length)
      throw new Error(low.map((r) => `${r.theme} ${r.name}: ${r.ratio.toFixed(2)}:1`).join('\n'))
  })
}
