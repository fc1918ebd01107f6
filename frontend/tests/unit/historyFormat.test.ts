import { describe, expect, it } from 'vitest'
import { formatHistorySize, formatHistoryTime } from '@/lib/historyFormat'

describe('formatHistorySize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [5 * 1048576 + 10486, '5.01 MB'],
  ])('%i gives %s', (size, text) => {
    expect(formatHistorySize(size)).toBe(text)
  })
})

describe('formatHistoryTime', () => {
  it.each([
    // The time zone is fixed per case, so the table does not depend on the machine running it.
    ['2026-03-04T05:06:07Z', 'en', 'UTC', '03/04, 05:06 AM'],
    ['2026-03-04T05:06:07Z', 'en', 'Asia/Shanghai', '03/04, 01:06 PM'],
    ['2026-03-04T05:06:07Z', 'zh-CN', 'UTC', '03/04 05:06'],
    ['2026-12-31T23:59:00Z', 'zh-CN', 'Asia/Shanghai', '01/01 07:59'],
  ])('%s in %s (%s) gives %s', (text, locale, zone, shown) => {
    expect(formatHistoryTime(text, locale, zone)).toBe(shown)
  })

  it.each(['not a date', '', '2026', '2026-13-45T99:99:99Z', '<img src=x onerror=alert(1)>'])(
    'shows %j unchanged',
    (text) => {
      expect(formatHistoryTime(text, 'en', 'UTC')).toBe(text)
    },
  )

  it('shows no year and no seconds', () => {
    const shown = formatHistoryTime('2026-03-04T05:06:07Z', 'en', 'UTC')
    expect(shown).not.toContain('2026')
    expect(shown).not.toContain(':07')
  })
})
