import { describe, expect, it } from 'vitest';
import { clampPosition, referenceWidth } from './select-model';

describe('select model', () => {
  it.each([
    { aspect: { width: 9, height: 16 }, want: 720 },
    { aspect: { width: 1, height: 1 }, want: 720 },
    { aspect: { width: 16, height: 9 }, want: 1280 },
    { aspect: { width: 21, height: 9 }, want: 1680 },
    { aspect: { width: 7, height: 3 }, want: 1680 },
    { aspect: { width: 4, height: 3 }, want: 960 },
    { aspect: { width: 3, height: 2 }, want: 1080 },
    { aspect: { width: 16, height: 0 }, want: 720 },
  ])('takes $want px as the reference width of $aspect.width:$aspect.height', ({ aspect, want }) => {
    expect(referenceWidth(aspect)).toBe(want);
  });

  it.each([
    { ms: -5000, durationMs: 4500, want: 0 },
    { ms: 9000, durationMs: 4500, want: 4499 },
    { ms: 9000, durationMs: 0, want: 9000 },
    { ms: 2 ** 60, durationMs: 0, want: Number.MAX_SAFE_INTEGER },
  ])('clamps $ms ms within a video of $durationMs ms', ({ ms, durationMs, want }) => {
    expect(clampPosition(ms, durationMs)).toBe(want);
  });
});
