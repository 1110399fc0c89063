import { describe, expect, it } from 'vitest';
import { estimateAt, observe, remainingMs } from './time-left';

describe('time left', () => {
  it.each([
    { elapsedMs: 2999, fraction: 0.5, want: null }, // too early
    { elapsedMs: 10_000, fraction: 0.01, want: null }, // too little done
    { elapsedMs: 10_000, fraction: 1, want: null }, // nothing left
    { elapsedMs: 10_000, fraction: Number.NaN, want: null },
    { elapsedMs: 3000, fraction: 0.5, want: 3000 },
    { elapsedMs: 10_000, fraction: 0.25, want: 30_000 },
  ])('after $elapsedMs ms at $fraction: $want', ({ elapsedMs, fraction, want }) => {
    expect(remainingMs(elapsedMs, fraction)).toBe(want);
  });

  it('keeps the start of each piece of work and counts down between reports', () => {
    observe('job-a:0', 0, 1000);
    const reading = observe('job-a:0', 0.5, 5000);
    // 4 s for the first half; one second later, 3 s remain.
    expect(estimateAt(reading, 6000)).toBe(3000);
    expect(estimateAt(reading, 20_000)).toBe(0);
    // Another clip of the same job has its own clock.
    expect(estimateAt(observe('job-a:1', 0.5, 5000), 5000)).toBeNull();
  });
});
