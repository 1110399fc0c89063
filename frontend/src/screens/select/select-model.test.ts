import { describe, expect, it } from 'vitest';
import {
  bannerBox,
  boxInSafeZone,
  clampPosition,
  inSafeZone,
  isPortraitNineSixteen,
  referenceWidth,
  subtitleBox,
} from './select-model';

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

  it.each([
    { point: { xPct: 50, yPct: 50 }, want: false },
    { point: { xPct: 50, yPct: 5 }, want: true }, // the top bar
    { point: { xPct: 92, yPct: 60 }, want: true }, // the buttons on the right
    { point: { xPct: 92, yPct: 20 }, want: false }, // right, but above the buttons
    { point: { xPct: 30, yPct: 85 }, want: true }, // the caption area
    { point: { xPct: 30, yPct: 79 }, want: false },
  ])('a placement at $point.xPct, $point.yPct is covered: $want', ({ point, want }) => {
    expect(inSafeZone(point)).toBe(want);
  });

  const portrait = { width: 9, height: 16 };
  it.each([
    // 48 px lines of 60 px on a 1280 px high canvas.
    { name: 'one line at 74 %', box: subtitleBox({ xPct: 50, yPct: 74 }, 48, ['short'], portrait), want: false },
    { name: 'three lines at 74 %', box: subtitleBox({ xPct: 50, yPct: 74 }, 48, ['a\nb\nc'], portrait), want: true },
    {
      name: 'a line wrapped to three at 74 %',
      box: subtitleBox({ xPct: 50, yPct: 74 }, 48, ['x'.repeat(70)], portrait),
      want: true,
    },
    {
      name: 'the largest cue decides',
      box: subtitleBox({ xPct: 50, yPct: 74 }, 48, ['a', 'a\nb\nc'], portrait),
      want: true,
    },
    // A short cue at the right edge reaches the buttons; centred it does not.
    {
      name: 'a short cue centred at 60 %',
      box: subtitleBox({ xPct: 50, yPct: 60 }, 48, ['short'], portrait),
      want: false,
    },
    {
      name: 'a wide cue at 60 %',
      box: subtitleBox({ xPct: 50, yPct: 60 }, 48, ['x'.repeat(25)], portrait),
      want: true,
    },
    { name: 'a full-width banner at 12 %', box: bannerBox({ xPct: 50, yPct: 12 }, 100, 0.3, portrait), want: true },
    { name: 'a thin banner at 12 %', box: bannerBox({ xPct: 50, yPct: 12 }, 40, 0.1, portrait), want: false },
  ])('$name is covered: $want', ({ box, want }) => {
    expect(boxInSafeZone(box)).toBe(want);
  });

  it.each([
    { aspect: { width: 9, height: 16 }, want: true },
    { aspect: { width: 0, height: 0 }, want: true }, // unset means 9:16
    { aspect: { width: 18, height: 32 }, want: true },
    { aspect: { width: 16, height: 9 }, want: false },
    { aspect: { width: 4, height: 5 }, want: false },
  ])('offers guides for $aspect.width:$aspect.height: $want', ({ aspect, want }) => {
    expect(isPortraitNineSixteen(aspect)).toBe(want);
  });
});
