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
    { elapsedMs: 10_000, fraction: 0.5, from: 0.25, want: 20_000 },
    { elapsedMs: 10_000, fraction: 0.5, from: 0.49, want: null }, // too little done since seen
  ])('after $elapsedMs ms at $fraction: $want', ({ elapsedMs, fraction, from, want }) => {
    expect(remainingMs(elapsedMs, fraction, from)).toBe(want);
  });

  it('keeps the start of each piece of work and counts down between reports', () => {
    observe('job-a:0', 0, 1000);
    const reading = observe('job-a:0', 0.5, 5000);
    // 4 s for the first half; one second later, 3 s remain.
    expect(estimateAt(reading, 6000)).toBe(3000);
    // Stalled past the estimate: nothing is said rather than 0:00.
    expect(estimateAt(reading, 8999)).toBe(1);
    expect(estimateAt(reading, 9000)).toBeNull();
    expect(estimateAt(reading, 20_000)).toBeNull();
    // Work first seen half done (a reload mid-job) is timed by what it does
    // from then on: 0.46 to 0.5 in 4 s leaves 50 s, not 4.3 s.
    observe('job-b:0', 0.46, 1000);
    expect(estimateAt(observe('job-b:0', 0.5, 5000), 5000)).toBeCloseTo(50_000);
    // Another clip of the same job has its own clock.
    expect(estimateAt(observe('job-a:1', 0.5, 5000), 5000)).toBeNull();
  });
});
