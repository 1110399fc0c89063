import {
  defaultProject,
  type Aspect,
  type Clip,
  type MediaInfo,
  type ProjectData,
  type Script,
} from '@/bridge/records';
import { canvasSides } from '@/lib/canvases';
import { defaultOutputDir } from '@/lib/paths';
import type { StoreData } from '@/state/store';

// The values the Select screen derives from the store, kept apart from the
// components so that the rules read in one place.

const defaults = defaultProject();

// The settings on screen: the unsaved draft, else the stored project, else
// what a new project starts with.
export function shownProject(s: Pick<StoreData, 'projectDraft' | 'project'>): ProjectData {
  return s.projectDraft ?? s.project ?? defaults;
}

export function effectiveOutputDir(p: ProjectData): string | null {
  if (p.outputDir !== '') return p.outputDir;
  return defaultOutputDir(p.videoPath, p.name);
}

export function hasResults(script: Script | null, clips: Clip[]): boolean {
  return (script?.segments.length ?? 0) > 0 || clips.length > 0;
}

export function allCurrent(clips: Clip[], splittingStale: boolean): boolean {
  return clips.length > 0 && !splittingStale && clips.every((c) => !c.needsRender && c.status === 'done');
}

export type ProblemKey =
  | 'select.problems.name'
  | 'select.problems.video'
  | 'select.problems.targetTime'
  | 'select.problems.outputDir'
  | 'select.problems.noAudio'
  | 'select.problems.unreadable';

// What keeps the project from starting. A source the probe found without
// sound has nothing to transcribe; a source not probed (yet) is not held
// against the user, but one the probe could not read (a text file named
// .mp4) is: every stage would fail on it.
export function problems(p: ProjectData, mediaInfo: MediaInfo | null = null, unreadable = false): ProblemKey[] {
  const found: ProblemKey[] = [];
  if (p.name.trim() === '') found.push('select.problems.name');
  if (p.videoPath === '') found.push('select.problems.video');
  else if (unreadable && mediaInfo === null) found.push('select.problems.unreadable');
  else if (mediaInfo !== null && !mediaInfo.hasAudio) found.push('select.problems.noAudio');
  // The back end keeps the length in whole milliseconds; a length that
  // rounds to none would split nothing.
  const target = p.targetTimeSec;
  if (!Number.isFinite(target) || target <= 0 || Math.round(target * 1000) <= 0) {
    found.push('select.problems.targetTime');
  }
  if (effectiveOutputDir(p) === null) found.push('select.problems.outputDir');
  return found;
}

// Width over height of the output canvas; 9:16 while either side is unset.
export function aspectRatio(aspect: Aspect): number {
  return aspect.width > 0 && aspect.height > 0 ? aspect.width / aspect.height : 9 / 16;
}

// The output width the subtitle size is given in: the short side is 720
// pixels, so only a landscape canvas is wider.
export function referenceWidth(aspect: Aspect): number {
  const { width, height } = canvasSides(aspect);
  return width > height ? Math.round((720 * width) / height) : 720;
}

export function previewFontSize(fontSizePx: number, previewWidth: number, aspect: Aspect): number {
  const size = fontSizePx === 0 ? 48 : fontSizePx;
  return (size * previewWidth) / referenceWidth(aspect);
}

export interface Placement {
  xPct: number;
  yPct: number;
}

function clampPct(v: number): number {
  if (typeof v !== 'number' || Number.isNaN(v)) return 50;
  return Math.min(100, Math.max(0, v));
}

// Where a handle is drawn. A placement never set (0, 0) means centred.
export function placementPoint(p: Placement): Placement {
  if (p.xPct === 0 && p.yPct === 0) return { xPct: 50, yPct: 50 };
  return { xPct: clampPct(p.xPct), yPct: clampPct(p.yPct) };
}

// The placement after a drag by (dx, dy) pixels over a canvas of the given
// size; without a size the drag cannot be measured and changes nothing, not
// even an unset placement into the centre it is drawn at.
export function draggedPlacement(
  from: Placement,
  dx: number,
  dy: number,
  canvas: { width: number; height: number },
): Placement {
  if (!(canvas.width > 0) || !(canvas.height > 0)) return { xPct: from.xPct, yPct: from.yPct };
  const point = placementPoint(from);
  return {
    xPct: clampPct(point.xPct + (dx / canvas.width) * 100),
    yPct: clampPct(point.yPct + (dy / canvas.height) * 100),
  };
}

// Last millisecond of the video when its length is known.
export function clampPosition(ms: number, durationMs: number): number {
  const max = durationMs > 0 ? durationMs - 1 : Number.MAX_SAFE_INTEGER;
  return Math.min(max, Math.max(0, ms));
}

export function oneDecimal(v: number): number {
  return Math.round(v * 10) / 10;
}

export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export interface Zone {
  left: number; // percent of the canvas width
  top: number; // percent of the canvas height
  width: number;
  height: number;
}

// Where the common short-video apps draw their own interface over a 9:16
// video: the top bar, the column of buttons on the right, and the caption
// with the account name at the bottom. Guides for the preview only.
export const safeZones: readonly Zone[] = [
  { left: 0, top: 0, width: 100, height: 10 },
  { left: 85, top: 35, width: 15, height: 50 },
  { left: 0, top: 80, width: 100, height: 20 },
];

export function isPortraitNineSixteen(aspect: Aspect): boolean {
  const { width, height } = canvasSides(aspect);
  return width * 16 === height * 9;
}

// Whether a placement point lies where an app covers the video.
export function inSafeZone(point: Placement): boolean {
  return safeZones.some(
    (z) =>
      point.xPct >= z.left && point.xPct <= z.left + z.width && point.yPct >= z.top && point.yPct <= z.top + z.height,
  );
}

// The output canvas in pixels: the short side is 720.
function outputSides(aspect: Aspect): { width: number; height: number } {
  const { width, height } = canvasSides(aspect);
  return width > height
    ? { width: referenceWidth(aspect), height: 720 }
    : { width: 720, height: (720 * height) / width };
}

// The renderer's line box per font pixel, and the width of an average glyph
// per font pixel; a measure for the warning, not for the drawing.
const lineHeightPerPx = 1.25;
const glyphWidthPerPx = 0.55;

// The box a cue takes when burned in: centred on its placement, its lines
// wrapped at the canvas width (the subtitle style has no side margins), at
// the style's size. For several texts, the box of the largest.
export function subtitleBox(point: Placement, fontSizePx: number, texts: readonly string[], aspect: Aspect): Zone {
  const canvas = outputSides(aspect);
  const size = fontSizePx === 0 ? 48 : fontSizePx;
  let lines = 1;
  let widest = 0;
  for (const text of texts) {
    let count = 0;
    for (const line of text.split(/\r\n|\r|\n/)) {
      const width = [...line].length * glyphWidthPerPx * size;
      count += Math.max(1, Math.ceil(width / canvas.width));
      widest = Math.max(widest, Math.min(width, canvas.width));
    }
    lines = Math.max(lines, count);
  }
  const width = (widest / canvas.width) * 100;
  const height = ((lines * lineHeightPerPx * size) / canvas.height) * 100;
  return { left: point.xPct - width / 2, top: point.yPct - height / 2, width, height };
}

// The box of the banner: its width as set, its height from the image's own
// shape (height over width), centred on its placement.
export function bannerBox(point: Placement, widthPct: number, imageShape: number, aspect: Aspect): Zone {
  const canvas = outputSides(aspect);
  const height = widthPct * imageShape * (canvas.width / canvas.height);
  return { left: point.xPct - widthPct / 2, top: point.yPct - height / 2, width: widthPct, height };
}

// Whether any part of a box lies where an app covers the video.
export function boxInSafeZone(box: Zone): boolean {
  return safeZones.some(
    (z) =>
      box.left < z.left + z.width &&
      box.left + box.width > z.left &&
      box.top < z.top + z.height &&
      box.top + box.height > z.top,
  );
}
