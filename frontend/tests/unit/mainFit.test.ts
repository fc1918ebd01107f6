import { describe, expect, it } from 'vitest'
import { planMainFit } from '@/lib/mainFit'

describe('planMainFit', () => {
  const base = { available: 614, box: 320, boxMin: 98, result: 320, resultMin: 162 }
  it.each<[string, number, Partial<typeof base>, { box: number; result: number }]>([
    ['content that fits is left whole', 600, {}, { box: 320, result: 320 }],
    ['exactly the window is left whole', 614, {}, { box: 320, result: 320 }],
    ['the box gives up height first', 714, {}, { box: 220, result: 320 }],
    ['then the result, once the box is at four lines', 900, {}, { box: 98, result: 256 }],
    ['neither goes below its minimum; the rest scrolls', 2000, {}, { box: 98, result: 162 }],
    ['a box already under four lines keeps its height', 700, { box: 80 }, { box: 80, result: 234 }],
    ['a short result keeps its height', 900, { result: 100 }, { box: 98, result: 100 }],
  ])('%s', (_name, natural, over, expected) => {
    expect(planMainFit({ ...base, ...over, natural })).toEqual(expected)
  })
})
