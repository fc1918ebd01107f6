// Contrast of the page shell's colour tokens in both themes, measured in the browser: small status texts
// reach 4.5:1 and controls (a switch's track, a field's border) 3:1 against what they are drawn on. Each
// probe is a little tree of the classes the pages use; colours are read back through a canvas, so alpha
// layers are composed as the browser draws them. The toasts are measured as the settings page shows them.
import { join } from 'node:path'
import { check, preferences, ready, shots } from '../harness.mjs'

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

// The colour maths shared by both checks, installed in the page.
function installColourMaths() {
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
  window.__colour = { paint, ratio }
}

function measure(probes) {
  const { paint, ratio } = window.__colour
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

// The real toasts of the settings page: an info toast (a saved profile) and an error toast (creating a
// profile without a name, raised while the create dialog is open). Both must be the topmost thing where they
// are, their edge must reach 3:1 on the page and on the page dimmed by the dialog's overlay, and their text
// 4.5:1 against their fill. Everything runs in one evaluation: the toasts last 2.4 s.
async function measureToasts() {
  const { paint, ratio } = window.__colour
  const until = async (test, what) => {
    for (let i = 0; i < 400; i++) {
      const found = test()
      if (found) return found
      await new Promise((r) => setTimeout(r, 5))
    }
    throw new Error(`no ${what}`)
  }
  document.querySelector('[data-testid=save-provider]').click()
  await until(() => document.querySelector('[data-toast-type=info]'), 'info toast')
  document.querySelector('[data-testid=add-provider]').click()
  const submit = await until(() => document.querySelector('[data-testid=create-provider-submit]'), 'create dialog')
  submit.click()
  await until(() => document.querySelector('[data-toast-type=error]'), 'error toast')
  const overlay = await until(() => document.querySelector('[data-dialog-overlay]'), 'dialog overlay')
  const pageColour = getComputedStyle(document.querySelector('[data-testid=settings-view]')).backgroundColor
  const under = [pageColour, getComputedStyle(overlay).backgroundColor]
  const out = []
  for (const toast of document.querySelectorAll('[data-toast-type]')) {
    const type = toast.dataset.toastType
    const box = toast.getBoundingClientRect()
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
    const style = getComputedStyle(toast)
    // A toast's edge shows where its border meets what is under it, or where its fill meets its border.
    const edge = (below) => {
      const border = paint([...below, style.borderTopColor])
      return Math.max(ratio(paint(below), border), ratio(border, paint([...below, style.borderTopColor, style.backgroundColor])))
    }
    const fill = paint([...under, style.backgroundColor])
    out.push({
      type,
      topmost: toast.contains(top),
      edge: Math.min(edge([pageColour]), edge(under)),
      text: ratio(fill, paint([...under, style.backgroundColor, style.color])),
    })
  }
  return out
}

export default async function () {
  const config = { startup: ready, locale: 'zh-CN', preferences: preferences('zh-CN', 'light'), answers: { get_logs: [] } }
  await check('contrast-tokens-both-themes', config, '/logs', async (page) => {
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: 10000 })
    await page.evaluate(installColourMaths)
    const results = await page.evaluate(measure, probes)
    const low = results.filter((r) => r.ratio < (r.kind === 'text' ? TEXT : CONTROL))
    console.log(results.map((r) => `       ${r.theme.padEnd(5)} ${r.ratio.toFixed(2).padStart(5)}:1  ${r.name}`).join('\n'))
    if (low.length)
      throw new Error(low.map((r) => `${r.theme} ${r.name}: ${r.ratio.toFixed(2)}:1`).join('\n'))
  })

  const profile = { id: 'zhipu', display_name: '智谱AI', active: false, model: 'GLM-4-Flash', base_url: null, api_key_configured: false, available_models: ['GLM-4-Flash'], supports_base_url: true, is_preset: true, api_key_optional: false, default_base_url: 'https://open.bigmodel.cn/api/paas/v4/chat/completions' }
  for (const theme of ['light', 'dark']) {
    const settings = {
      label: 'settings',
      startup: ready,
      locale: 'en',
      preferences: preferences('en', theme),
      answers: { list_provider_profiles: [profile], list_speech_provider_profiles: [], update_provider_profile: null },
    }
    await check(`contrast-toasts-over-dialog-${theme}`, settings, '/settings', async (page) => {
      await page.locator('[data-testid=provider-form]').waitFor({ timeout: 10000 })
      await page.evaluate(installColourMaths)
      const toasts = await page.evaluate(measureToasts)
      await page.screenshot({ path: join(shots, `contrast-toasts-over-dialog-${theme}-shown.png`) })
      console.log(toasts.map((t) => `       ${theme.padEnd(5)} ${t.type.padEnd(5)} edge ${t.edge.toFixed(2)}:1, text ${t.text.toFixed(2)}:1${t.topmost ? '' : ', under something'}`).join('\n'))
      const bad = toasts.filter((t) => !t.topmost || t.edge < CONTROL || t.text < TEXT)
      if (toasts.length !== 2 || bad.length) throw new Error(`toasts: ${JSON.stringify(toasts)}`)
    }, { viewport: { width: 800, height: 800 }, colorScheme: theme, reducedMotion: 'reduce', init: (config) => localStorage.setItem('settings-active-tab-v1', JSON.stringify('translation')) })
  }
}
