import { describe, expect, it } from 'vitest';
import { formatTimecode, parseTimecode, timecodeFormatError, timecodeRangeError } from './timecode';

describe('parseTimecode', () => {
  it.each([
    ['01:02:03.5', 3_723_500],
    ['01:02:03.004', 3_723_004],
    ['90.5', 90_500],
    ['00:00:0', 0],
    ['  00:01.25 ', 1_250],
    ['75:30', 4_530_000], // minutes before the seconds have no upper limit
    ['0.001', 1],
  ])('reads %j as %d ms', (text, ms) => {
    expect(parseTimecode(text)).toEqual({ ok: true, ms });
  });

  it.each([
    ['1:02:03.5000', timecodeFormatError], // four fraction digits
    ['', timecodeFormatError],
    ['1:2:3:4', timecodeFormatError],
    ['1.5:30', timecodeFormatError], // a fraction only in the last part
    ['-5', timecodeFormatError],
    ['1:', timecodeFormatError],
    ['abc', timecodeFormatError],
    ['1:75', timecodeRangeError],
    ['00:00:60', timecodeRangeError],
    ['00:60:00', timecodeRangeError],
  ])('refuses %j', (text, error) => {
    expect(parseTimecode(text)).toEqual({ ok: false, error });
  });

  it('gives the exact texts the clip cards show', () => {
    expect(timecodeFormatError).toBe('Use HH:MM:SS.mmm or seconds.');
    expect(timecodeRangeError).toBe('Minutes and seconds must be below 60.');
  });
});

describe('formatTimecode', () => {
  it.each([
    [3_723_004, '01:02:03.004'],
    [0, '00:00:00.000'],
    [-20, '00:00:00.000'],
    [59_999.6, '00:01:00.000'],
    [360_000_000, '100:00:00.000'],
    [Number.NaN, '00:00:00.000'],
  ])('writes %d ms as %s', (ms, text) => {
    expect(formatTimecode(ms)).toBe(text);
  });

  it('reads back what it writes', () => {
    for (const ms of [0, 1, 999, 61_001, 3_723_004]) {
      expect(parseTimecode(formatTimecode(ms))).toEqual({ ok: true, ms });
    }
  });
});
