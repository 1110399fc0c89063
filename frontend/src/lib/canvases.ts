import type { Aspect, BannerPlacement, Clip, ExtraCanvas, ProjectData, SubtitlePlacement } from '@/bridge/records';

// The canvases of a project: the main one (`aspect`) and the extra ones every
// clip is rendered on besides it, each with the placements it uses.

// The canvases the Select screen offers, with what each is for.
export const offeredCanvases: readonly { aspect: Aspect; useKey: string }[] = [
  { aspect: { width: 9, height: 16 }, useKey: 'select.canvas.use.vertical' },
  { aspect: { width: 1, height: 1 }, useKey: 'select.canvas.use.square' },
  { aspect: { width: 4, height: 5 }, useKey: 'select.canvas.use.portrait' },
  { aspect: { width: 16, height: 9 }, useKey: 'select.canvas.use.landscape' },
];

// The sides of a canvas; a main canvas never set is 9:16.
export function canvasSides(aspect: Aspect): Aspect {
  return aspect.width > 0 && aspect.height > 0
    ? { width: aspect.width, height: aspect.height }
    : { width: 9, height: 16 };
}

export function aspectLabel(aspect: Aspect): string {
  const { width, height } = canvasSides(aspect);
  return `${width}:${height}`;
}

export function sameSides(a: Aspect, b: Aspect): boolean {
  return a.width === b.width && a.height === b.height;
}

// The same shape, whatever the numbers (2:2 is 1:1).
function sameShape(a: Aspect, b: Aspect): boolean {
  const x = canvasSides(a);
  const y = canvasSides(b);
  return x.width * y.height === y.width * x.height;
}

export interface CanvasChoice {
  aspect: Aspect;
  useKey: string | null; // what the canvas is for; none for one the list does not offer
  chosen: boolean;
}

// What the canvas picker lists: every offered canvas except the main one's
// shape, then any extra canvas the list does not offer (one set elsewhere),
// which stays listed so that it can be removed.
export function canvasChoices(project: ProjectData): CanvasChoice[] {
  const extras = project.extraAspects;
  const offered = offeredCanvases
    .filter((c) => !sameShape(c.aspect, project.aspect))
    .map((c) => ({ aspect: c.aspect, useKey: c.useKey, chosen: extras.some((e) => sameSides(e, c.aspect)) }));
  const unlisted = extras
    .filter((e) => !offered.some((c) => sameSides(c.aspect, e)))
    .map((e) => ({ aspect: { width: e.width, height: e.height }, useKey: null, chosen: true }));
  return [...offered, ...unlisted];
}

// The extra canvases with `aspect` added at the end, or taken out. The main
// canvas's shape is never added, nor a canvas twice.
export function withCanvas(project: ProjectData, aspect: Aspect, chosen: boolean): ExtraCanvas[] {
  const extras = project.extraAspects;
  const present = extras.some((e) => sameSides(e, aspect));
  if (chosen) {
    if (present || sameShape(aspect, project.aspect)) return extras;
    return [...extras, { width: aspect.width, height: aspect.height }];
  }
  return extras.filter((e) => !sameSides(e, aspect));
}

// The extra canvas of the project with these sides, if it has one.
export function extraCanvas(project: ProjectData, aspect: Aspect | null): ExtraCanvas | null {
  if (aspect === null) return null;
  return project.extraAspects.find((e) => sameSides(e, aspect)) ?? null;
}

export interface CanvasPlacements {
  subtitle: SubtitlePlacement;
  banner: BannerPlacement;
  own: boolean; // the canvas has a placement of its own
}

// The placements a canvas renders with: an extra canvas's own, else the
// main canvas's percentages.
export function placementsOn(project: ProjectData, canvas: ExtraCanvas | null): CanvasPlacements {
  const { subtitle, banner } = project;
  return {
    subtitle: canvas?.subtitle ?? { xPct: subtitle.xPct, yPct: subtitle.yPct },
    banner: canvas?.banner ?? { xPct: banner.xPct, yPct: banner.yPct, widthPct: banner.widthPct },
    own: canvas?.subtitle !== undefined || canvas?.banner !== undefined,
  };
}

function replaced(project: ProjectData, aspect: Aspect, change: (c: ExtraCanvas) => ExtraCanvas): ExtraCanvas[] {
  return project.extraAspects.map((e) => (sameSides(e, aspect) ? change(e) : e));
}

// The extra canvases after a drag on one of them: that canvas gets a
// placement of its own; the banner keeps the width it was drawn with.
export function withSubtitlePlacement(project: ProjectData, aspect: Aspect, at: SubtitlePlacement): ExtraCanvas[] {
  return replaced(project, aspect, (c) => ({ ...c, subtitle: { xPct: at.xPct, yPct: at.yPct } }));
}

export function withBannerPlacement(project: ProjectData, aspect: Aspect, at: SubtitlePlacement): ExtraCanvas[] {
  const canvas = extraCanvas(project, aspect);
  const widthPct = placementsOn(project, canvas).banner.widthPct;
  return replaced(project, aspect, (c) => ({ ...c, banner: { xPct: at.xPct, yPct: at.yPct, widthPct } }));
}

// The extra canvases with this one following the main placements again.
export function withMainPlacements(project: ProjectData, aspect: Aspect): ExtraCanvas[] {
  return replaced(project, aspect, (c) => ({ width: c.width, height: c.height }));
}

// One rendered file of a clip, on the main canvas or on an extra one.
export interface ClipFile {
  aspect: Aspect;
  main: boolean;
  outputPath: string;
  outputVersion: number;
  needsRender: boolean;
}

// Every canvas of a clip, the main one first, each with its own state as the
// back end sends it. A clip that came without the main canvas's own flag
// counts its main canvas as stale whenever any canvas is.
export function clipFiles(clip: Clip, mainAspect: Aspect): ClipFile[] {
  const main: ClipFile = {
    aspect: canvasSides(mainAspect),
    main: true,
    outputPath: clip.outputPath,
    outputVersion: clip.outputVersion,
    needsRender: clip.outputPath === '' || (clip.mainNeedsRender ?? clip.needsRender),
  };
  return [
    main,
    ...clip.canvases.map((c) => ({
      aspect: { width: c.width, height: c.height },
      main: false,
      outputPath: c.outputPath,
      outputVersion: c.outputVersion,
      needsRender: c.outputPath === '' || c.needsRender,
    })),
  ];
}
