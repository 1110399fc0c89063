import { describe, expect, it } from 'vitest';
import { toClip, toProject, type ExtraCanvas } from '@/bridge/records';
import { clip, project } from '@/test/fixtures';
import {
  canvasChoices,
  clipFiles,
  placementsOn,
  withBannerPlacement,
  withCanvas,
  withMainPlacements,
  withSubtitlePlacement,
} from './canvases';

describe('extra canvases as they arrive', () => {
  it('reads none from a back end that sends none, and keeps absent placements absent', () => {
    expect(toProject({ aspect: { width: 9, height: 16 } }).extraAspects).toEqual([]);
    expect(toProject({ extraAspects: null }).extraAspects).toEqual([]);
    const extras = toProject({
      extraAspects: [
        { width: 1, height: 1 },
        { width: 4, height: 5, subtitle: { xPct: 40, yPct: 80 } },
        { width: 16, height: 9, banner: { xPct: 50, yPct: 10, widthPct: 30 }, subtitle: 'garbled' },
      ],
    }).extraAspects;
    expect(extras).toEqual([
      { width: 1, height: 1 },
      { width: 4, height: 5, subtitle: { xPct: 40, yPct: 80 } },
      { width: 16, height: 9, banner: { xPct: 50, yPct: 10, widthPct: 30 } },
    ]);
    // Sent back as they came: no member the back end would read as a placement.
    expect(JSON.parse(JSON.stringify(extras[0]))).toEqual({ width: 1, height: 1 });
  });

  it('reads the main canvas’s own flag where it is sent, and leaves it out where not', () => {
    expect(toClip({ needsRender: true, mainNeedsRender: false, canvases: [] }).mainNeedsRender).toBe(false);
    expect(toClip({ needsRender: true, mainNeedsRender: true }).mainNeedsRender).toBe(true);
    expect('mainNeedsRender' in toClip({ needsRender: true })).toBe(false);
    expect('mainNeedsRender' in toClip({ needsRender: true, mainNeedsRender: 'yes' })).toBe(false);
  });

  it('reads each canvas of a clip, a canvas not rendered yet included', () => {
    expect(toClip({ index: 0 }).canvases).toEqual([]);
    expect(
      toClip({
        canvases: [
          {
            width: 1,
            height: 1,
            outputPath: '/p/rendered/1x1/clip_000.mp4',
            outputVersion: 2,
            renderedFingerprint: 'f1',
            needsRender: false,
          },
          { width: 16, height: 9, outputPath: '', outputVersion: 0, needsRender: true },
        ],
      }).canvases,
    ).toEqual([
      {
        width: 1,
        height: 1,
        outputPath: '/p/rendered/1x1/clip_000.mp4',
        outputVersion: 2,
        renderedFingerprint: 'f1',
        needsRender: false,
      },
      { width: 16, height: 9, outputPath: '', outputVersion: 0, renderedFingerprint: '', needsRender: true },
    ]);
  });
});

const labels = (p: ReturnType<typeof project>) =>
  canvasChoices(p).map((c) => `${c.aspect.width}:${c.aspect.height}${c.chosen ? '+' : ''}`);

describe('the canvas picker', () => {
  it.each([
    { name: 'a 9:16 project', aspect: { width: 9, height: 16 }, extras: [], shown: ['1:1', '4:5', '16:9'] },
    { name: 'an unset main canvas', aspect: { width: 0, height: 0 }, extras: [], shown: ['1:1', '4:5', '16:9'] },
    {
      name: 'a 16:9 project with a square canvas',
      aspect: { width: 16, height: 9 },
      extras: [{ width: 1, height: 1 }],
      shown: ['9:16', '1:1+', '4:5'],
    },
    {
      name: 'a canvas the list does not offer',
      aspect: { width: 9, height: 16 },
      extras: [
        { width: 2, height: 3 },
        { width: 4, height: 5 },
      ],
      shown: ['1:1', '4:5+', '16:9', '2:3+'],
    },
  ])('lists every canvas but the main one: $name', ({ aspect, extras, shown }) => {
    expect(labels(project({ aspect, extraAspects: extras }))).toEqual(shown);
  });

  it('adds at the end and takes out, never the main canvas nor a canvas twice', () => {
    const square = { width: 1, height: 1 };
    const wide = { width: 16, height: 9 };
    let p = project();
    p = { ...p, extraAspects: withCanvas(p, wide, true) };
    p = { ...p, extraAspects: withCanvas(p, square, true) };
    expect(p.extraAspects).toEqual([wide, square]);
    expect(withCanvas(p, square, true)).toBe(p.extraAspects);
    expect(withCanvas(p, { width: 9, height: 16 }, true)).toBe(p.extraAspects);
    expect(withCanvas(project({ aspect: { width: 0, height: 0 } }), { width: 9, height: 16 }, true)).toEqual([]);
    expect(withCanvas(p, wide, false)).toEqual([square]);
  });
});

describe('placements on each canvas', () => {
  const own: ExtraCanvas = {
    width: 1,
    height: 1,
    subtitle: { xPct: 30, yPct: 60 },
    banner: { xPct: 50, yPct: 5, widthPct: 70 },
  };
  const base = project({
    subtitle: { ...project().subtitle, xPct: 50, yPct: 80 },
    banner: { imagePath: '/b.png', widthPct: 90, xPct: 50, yPct: 12 },
    extraAspects: [{ width: 16, height: 9 }, own],
  });

  it('follows the main canvas unless the canvas has its own', () => {
    expect(placementsOn(base, null)).toEqual({
      subtitle: { xPct: 50, yPct: 80 },
      banner: { xPct: 50, yPct: 12, widthPct: 90 },
      own: false,
    });
    expect(placementsOn(base, base.extraAspects[0])).toEqual(placementsOn(base, null));
    expect(placementsOn(base, own)).toEqual({ subtitle: own.subtitle, banner: own.banner, own: true });
  });

  it('changes only the canvas dragged on, the banner keeping its width', () => {
    const wide = { width: 16, height: 9 };
    expect(withSubtitlePlacement(base, wide, { xPct: 20, yPct: 90 })).toEqual([
      { ...wide, subtitle: { xPct: 20, yPct: 90 } },
      own,
    ]);
    expect(withBannerPlacement(base, wide, { xPct: 25, yPct: 30 })).toEqual([
      { ...wide, banner: { xPct: 25, yPct: 30, widthPct: 90 } },
      own,
    ]);
    expect(withBannerPlacement(base, own, { xPct: 10, yPct: 20 })[1]?.banner).toEqual({
      xPct: 10,
      yPct: 20,
      widthPct: 70,
    });
    expect(withMainPlacements(base, own)).toEqual([wide, { width: 1, height: 1 }]);
  });
});

describe('the files of a clip', () => {
  const canvas = (width: number, height: number, needsRender: boolean, outputPath = `/o/${width}x${height}.mp4`) => ({
    width,
    height,
    outputPath,
    outputVersion: 1,
    renderedFingerprint: 'f',
    needsRender,
  });
  const main = { outputPath: '/o/main.mp4', outputVersion: 4, status: 'done' };
  it.each([
    {
      name: 'all current',
      clip: { ...main, needsRender: false, mainNeedsRender: false },
      extras: [false, false],
      stale: [false, false, false],
    },
    {
      name: 'only the main canvas stale',
      clip: { ...main, needsRender: true, mainNeedsRender: true },
      extras: [false, false],
      stale: [true, false, false],
    },
    {
      name: 'one extra canvas stale',
      clip: { ...main, needsRender: true, mainNeedsRender: false },
      extras: [true, false],
      stale: [false, true, false],
    },
    {
      name: 'the main and one extra canvas stale, the other one current',
      clip: { ...main, needsRender: true, mainNeedsRender: true },
      extras: [true, false],
      stale: [true, true, false],
    },
    {
      name: 'every canvas stale',
      clip: { ...main, needsRender: true, mainNeedsRender: true },
      extras: [true, true],
      stale: [true, true, true],
    },
    {
      name: 'nothing rendered yet',
      clip: { needsRender: true, mainNeedsRender: true },
      extras: [true, true],
      stale: [true, true, true],
    },
    {
      name: 'no main flag sent: stale with any canvas',
      clip: { ...main, needsRender: true },
      extras: [true, false],
      stale: [true, true, false],
    },
  ])('says which canvas needs a render: $name', ({ clip: overrides, extras, stale }) => {
    const c = clip(0, {
      ...overrides,
      canvases: [canvas(1, 1, extras[0] ?? false), canvas(16, 9, extras[1] ?? false)],
    });
    const files = clipFiles(c, { width: 9, height: 16 });
    expect(files.map((f) => `${f.aspect.width}:${f.aspect.height}`)).toEqual(['9:16', '1:1', '16:9']);
    expect(files.map((f) => f.needsRender)).toEqual(stale);
  });

  it('gives the main canvas the clip’s own file and an extra canvas its own', () => {
    const c = clip(0, { ...main, needsRender: false, canvases: [canvas(1, 1, false, '')] });
    expect(clipFiles(c, { width: 0, height: 0 })).toEqual([
      { aspect: { width: 9, height: 16 }, main: true, outputPath: '/o/main.mp4', outputVersion: 4, needsRender: false },
      { aspect: { width: 1, height: 1 }, main: false, outputPath: '', outputVersion: 1, needsRender: true },
    ]);
    expect(clipFiles(clip(1), { width: 9, height: 16 })).toHaveLength(1);
  });
});
