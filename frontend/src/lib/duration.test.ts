import { describe, expect, it } from 'vitest';
import { formatShortDuration, formatTimeLeft } from './duration';

describe('formatShortDuration', () => {
  it.each([
    [0, '0:00'],
    [-1, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [999, '0:00'],
    [5_000, '0:05'],
    [30_999, '0:30'],
    [725_000, '12:05'],
    [3_600_000, '1:00:00'],
    [3_723_004, '1:02:03'],
  ])('shows %d ms as %s', (ms, text) => {
    expect(formatShortDuration(ms)).toBe(text);
  });
});

describe('formatTimeLeft', () => {
  it.each([
    [0, '0:00'],
    [1, '0:01'],
    [999, '0:01'],
    [1_000, '0:01'],
    [59_001, '1:00'],
    [3_599_500, '1:00:00'],
  ])('shows %d ms left as %s', (ms, text) => {
    expect(formatTimeLeft(ms)).toBe(text);
  });
});
