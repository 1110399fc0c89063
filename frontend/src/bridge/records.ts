// The back end's records in their JSON forms, and their completion: every
// record that arrives is filled up with zero values for absent or mistyped
// members, and a null list becomes an empty one, so nothing downstream ever
// tests for holes.

export type Stage = 'extraction' | 'splitting' | 'rendering';
export type ToolchainPhase =
  'checking' | 'idle' | 'downloading' | 'verifying' | 'extracting' | 'ready' | 'cancelled' | 'error';

export interface BannerConfig {
  imagePath: string;
  widthPct: number;
  xPct: number;
  yPct: number;
}

export interface SubtitleStyle {
  fontFamily: string;
  fontSizePx: number;
  colorHex: string;
  outlineHex: string;
  xPct: number;
  yPct: number;
}

export interface Aspect {
  width: number;
  height: number;
}

// Where an extra canvas puts the subtitle and the banner, when it does not
// follow the main canvas's percentages.
export interface SubtitlePlacement {
  xPct: number;
  yPct: number;
}

export interface BannerPlacement {
  xPct: number;
  yPct: number;
  widthPct: number;
}

// A further canvas every clip is rendered on; the members are absent, not
// zero, while the canvas follows the main placement.
export interface ExtraCanvas extends Aspect {
  subtitle?: SubtitlePlacement;
  banner?: BannerPlacement;
}

// A clip's render on one extra canvas (no file yet: empty path). The version
// rises with each render; it need not start at 0, as a canvas added again
// continues above every version its file had.
export interface ClipCanvas extends Aspect {
  outputPath: string;
  outputVersion: number;
  renderedFingerprint: string;
  needsRender: boolean;
}

export interface ProjectData {
  name: string;
  targetTimeSec: number;
  translateTo: string;
  videoPath: string;
  outputDir: string;
  banner: BannerConfig;
  subtitle: SubtitleStyle;
  aspect: Aspect;
  // The canvases rendered besides the main one, in their order.
  extraAspects: ExtraCanvas[];
  // Stop an automatic run after Extract and after Split until the user
  // continues; absent from the back end's record while off.
  reviewBeforeBurnIn: boolean;
}

// One word of a cue as the transcription heard it, in source milliseconds.
export interface TimedWord {
  text: string;
  startMs: number;
  endMs: number;
}

export interface SubtitleSegment {
  id: string;
  startMs: number;
  endMs: number;
  text: string;
  // The words of the text with their times; absent, not empty, for a cue
  // without them (the back end leaves them out then). The back end keeps a
  // cue's words while its text stays and drops them when the text changes,
  // whatever is sent back here.
  words?: TimedWord[];
}

export interface ScriptWarning {
  code: string;
  reason: string;
  targetLanguage: string;
  startIndex: number;
  endIndex: number;
  attempts: number;
}

export interface Script {
  segments: SubtitleSegment[];
  language: string;
  cleaned: boolean;
  warnings: ScriptWarning[];
}

export interface Clip {
  outputVersion: number;
  renderedFingerprint: string;
  needsRender: boolean;
  index: number;
  startMs: number;
  endMs: number;
  segments: SubtitleSegment[];
  outputPath: string;
  status: string;
  error: string;
  // One per extra canvas of the project, in the order of extraAspects; the
  // members above are the main canvas's (needsRender covers every canvas).
  canvases: ClipCanvas[];
  // Whether the main canvas alone needs a render: sent only for a clip with
  // extra canvases (without them, needsRender says it).
  mainNeedsRender?: boolean;
}

export interface ClipEdit {
  startMs: number;
  endMs: number;
  segments: SubtitleSegment[];
}

export interface StageState {
  reached: boolean;
  hasResult: boolean;
  stale: boolean;
}

// A project file a load could not read, kept under another name.
export interface SetAsideFile {
  file: string;
  keptAs: string;
  error: string;
}

export interface WorkflowState {
  automatic: boolean;
  revision: number;
  runID: string;
  jobID: string;
  mode: string;
  phase: string;
  stage: string;
  error: string;
  clipIndex: number;
  extraction: StageState;
  splitting: StageState;
  rendering: StageState;
  sourceIdentity: string;
  extractionInput: string;
  splitInput: string;
  sourceDurationMs: number;
  draftScript: Script | null;
  // What the last load found (never stored): the source video is not where
  // the project says (its script and clips are kept); the folder the
  // project was copied or moved from; the files it could not read.
  sourceMissing: boolean;
  movedFrom: string;
  setAside: SetAsideFile[];
}

export interface StateSnapshot {
  project: ProjectData;
  hasProject: boolean;
  script: Script;
  clips: Clip[];
  workflow: WorkflowState;
}

export interface StateEvent<T> {
  revision: number;
  data: T;
}

// The fraction done of one clip that renders beside others.
export interface ClipFraction {
  clipIndex: number;
  clipPct: number;
}

export interface JobProgress {
  jobID: string;
  runID: string;
  clipPct: number;
  stage: string;
  pct: number;
  message: string;
  clipIndex: number;
  // Every clip rendering at the time of the report, each with its own fraction.
  clips?: ClipFraction[];
}

export interface JobTerminal {
  stage: string;
  jobID: string;
  runID: string;
}

export interface JobError {
  jobID: string;
  runID: string;
  stage: string;
  message: string;
}

export interface MediaInfo {
  durationMs: number;
  width: number;
  height: number;
  fps: number;
  hasAudio: boolean;
}

export interface RenderGeometry {
  width: number;
  height: number;
  subtitle: SubtitleStyle;
  fontFallback: boolean;
}

export interface PreviewFrame {
  dataURL: string;
  geometry: RenderGeometry;
}

export interface TranslateTarget {
  code: string;
  name: string;
  label: string;
}

export interface ToolchainStatus {
  ready: boolean;
  ffmpegPath: string;
  ffprobePath: string;
  version: string;
  source: string;
  reason: string;
}

export interface ToolchainSnapshot {
  revision: number;
  installID: string;
  phase: string;
  pct: number;
  indeterminate: boolean;
  status: ToolchainStatus;
  error: string;
}

export interface UpdateSnapshot {
  revision: number;
  currentVersion: string;
  version: string;
  status: string;
  written: number;
  total: number;
  ready: boolean;
  deferred: boolean;
  error: string;
}

export interface SessionInfo {
  username: string;
  expiresAt: string;
  revision: number;
  warning: string;
}

export interface ProjectFolderSnapshot {
  path: string;
  source: string;
  usable: boolean;
  error: string;
}

type Raw = Record<string, unknown>;

function isRecord(v: unknown): v is Raw {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
function rec(v: unknown): Raw {
  return isRecord(v) ? v : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
function bool(v: unknown): boolean {
  return v === true;
}
function list<T>(v: unknown, item: (raw: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(item) : [];
}

export function toBanner(v: unknown): BannerConfig {
  const r = rec(v);
  return { imagePath: str(r.imagePath), widthPct: num(r.widthPct), xPct: num(r.xPct), yPct: num(r.yPct) };
}

export function toSubtitleStyle(v: unknown): SubtitleStyle {
  const r = rec(v);
  return {
    fontFamily: str(r.fontFamily),
    fontSizePx: num(r.fontSizePx),
    colorHex: str(r.colorHex),
    outlineHex: str(r.outlineHex),
    xPct: num(r.xPct),
    yPct: num(r.yPct),
  };
}

export function toExtraCanvas(v: unknown): ExtraCanvas {
  const r = rec(v);
  const canvas: ExtraCanvas = { width: num(r.width), height: num(r.height) };
  // Absent stays absent: a zero placement would be a placement of its own.
  if (isRecord(r.subtitle)) {
    const p = r.subtitle;
    canvas.subtitle = { xPct: num(p.xPct), yPct: num(p.yPct) };
  }
  if (isRecord(r.banner)) {
    const p = r.banner;
    canvas.banner = { xPct: num(p.xPct), yPct: num(p.yPct), widthPct: num(p.widthPct) };
  }
  return canvas;
}

export function toClipCanvas(v: unknown): ClipCanvas {
  const r = rec(v);
  return {
    width: num(r.width),
    height: num(r.height),
    outputPath: str(r.outputPath),
    outputVersion: num(r.outputVersion),
    renderedFingerprint: str(r.renderedFingerprint),
    needsRender: bool(r.needsRender),
  };
}

export function toProject(v: unknown): ProjectData {
  const r = rec(v);
  const aspect = rec(r.aspect);
  return {
    name: str(r.name),
    targetTimeSec: num(r.targetTimeSec),
    translateTo: str(r.translateTo),
    videoPath: str(r.videoPath),
    outputDir: str(r.outputDir),
    banner: toBanner(r.banner),
    subtitle: toSubtitleStyle(r.subtitle),
    aspect: { width: num(aspect.width), height: num(aspect.height) },
    extraAspects: list(r.extraAspects, toExtraCanvas),
    reviewBeforeBurnIn: bool(r.reviewBeforeBurnIn),
  };
}

export function toTimedWord(v: unknown): TimedWord {
  const r = rec(v);
  return { text: str(r.text), startMs: num(r.startMs), endMs: num(r.endMs) };
}

export function toSegment(v: unknown): SubtitleSegment {
  const r = rec(v);
  const segment: SubtitleSegment = { id: str(r.id), startMs: num(r.startMs), endMs: num(r.endMs), text: str(r.text) };
  // Absent stays absent, so a cue without words has one form only.
  const words = list(r.words, toTimedWord);
  if (words.length > 0) segment.words = words;
  return segment;
}

export function toWarning(v: unknown): ScriptWarning {
  const r = rec(v);
  return {
    code: str(r.code),
    reason: str(r.reason),
    targetLanguage: str(r.targetLanguage),
    startIndex: num(r.startIndex),
    endIndex: num(r.endIndex),
    attempts: num(r.attempts),
  };
}

export function toScript(v: unknown): Script {
  const r = rec(v);
  return {
    segments: list(r.segments, toSegment),
    language: str(r.language),
    cleaned: bool(r.cleaned),
    warnings: list(r.warnings, toWarning),
  };
}

export function toClip(v: unknown): Clip {
  const r = rec(v);
  return {
    outputVersion: num(r.outputVersion),
    renderedFingerprint: str(r.renderedFingerprint),
    needsRender: bool(r.needsRender),
    index: num(r.index),
    startMs: num(r.startMs),
    endMs: num(r.endMs),
    segments: list(r.segments, toSegment),
    outputPath: str(r.outputPath),
    status: str(r.status),
    error: str(r.error),
    canvases: list(r.canvases, toClipCanvas),
    ...(typeof r.mainNeedsRender === 'boolean' ? { mainNeedsRender: r.mainNeedsRender } : {}),
  };
}

export function toClips(v: unknown): Clip[] {
  return list(v, toClip);
}

function toStageState(v: unknown): StageState {
  const r = rec(v);
  return { reached: bool(r.reached), hasResult: bool(r.hasResult), stale: bool(r.stale) };
}

export function toWorkflow(v: unknown): WorkflowState {
  const r = rec(v);
  return {
    automatic: bool(r.automatic),
    revision: num(r.revision),
    runID: str(r.runID),
    jobID: str(r.jobID),
    mode: str(r.mode),
    phase: str(r.phase),
    stage: str(r.stage),
    error: str(r.error),
    clipIndex: num(r.clipIndex),
    extraction: toStageState(r.extraction),
    splitting: toStageState(r.splitting),
    rendering: toStageState(r.rendering),
    sourceIdentity: str(r.sourceIdentity),
    extractionInput: str(r.extractionInput),
    splitInput: str(r.splitInput),
    sourceDurationMs: num(r.sourceDurationMs),
    draftScript: r.draftScript == null ? null : toScript(r.draftScript),
    sourceMissing: bool(r.sourceMissing),
    movedFrom: str(r.movedFrom),
    setAside: Array.isArray(r.setAside) ? r.setAside.map(toSetAsideFile) : [],
  };
}

function toSetAsideFile(v: unknown): SetAsideFile {
  const r = rec(v);
  return { file: str(r.file), keptAs: str(r.keptAs), error: str(r.error) };
}

export function defaultWorkflow(): WorkflowState {
  return { ...toWorkflow({}), mode: 'idle', phase: 'idle', clipIndex: -1 };
}

export function toSnapshot(v: unknown): StateSnapshot {
  const r = rec(v);
  return {
    project: toProject(r.project),
    hasProject: bool(r.hasProject),
    script: toScript(r.script),
    clips: toClips(r.clips),
    workflow: toWorkflow(r.workflow),
  };
}

export function toStateEvent<T>(v: unknown, data: (raw: unknown) => T): StateEvent<T> {
  const r = rec(v);
  return { revision: num(r.revision), data: data(r.data) };
}

export function toJobProgress(v: unknown): JobProgress {
  const r = rec(v);
  return {
    jobID: str(r.jobID),
    runID: str(r.runID),
    clipPct: num(r.clipPct),
    stage: str(r.stage),
    pct: num(r.pct),
    message: str(r.message),
    clipIndex: num(r.clipIndex),
    clips: list(r.clips, (c) => {
      const f = rec(c);
      return { clipIndex: num(f.clipIndex), clipPct: num(f.clipPct) };
    }),
  };
}

export function toJobTerminal(v: unknown): JobTerminal {
  const r = rec(v);
  return { stage: str(r.stage), jobID: str(r.jobID), runID: str(r.runID) };
}

export function toJobError(v: unknown): JobError {
  const r = rec(v);
  return { jobID: str(r.jobID), runID: str(r.runID), stage: str(r.stage), message: str(r.message) };
}

export function toMediaInfo(v: unknown): MediaInfo {
  const r = rec(v);
  return {
    durationMs: num(r.durationMs),
    width: num(r.width),
    height: num(r.height),
    fps: num(r.fps),
    hasAudio: bool(r.hasAudio),
  };
}

export function toPreviewFrame(v: unknown): PreviewFrame {
  const r = rec(v);
  const g = rec(r.geometry);
  return {
    dataURL: str(r.dataURL),
    geometry: {
      width: num(g.width),
      height: num(g.height),
      subtitle: toSubtitleStyle(g.subtitle),
      fontFallback: bool(g.fontFallback),
    },
  };
}

export function toTranslateTarget(v: unknown): TranslateTarget {
  const r = rec(v);
  return { code: str(r.code), name: str(r.name), label: str(r.label) };
}

export function toToolchainSnapshot(v: unknown): ToolchainSnapshot {
  const r = rec(v);
  const s = rec(r.status);
  return {
    revision: num(r.revision),
    installID: str(r.installID),
    phase: str(r.phase),
    pct: num(r.pct),
    indeterminate: bool(r.indeterminate),
    status: {
      ready: bool(s.ready),
      ffmpegPath: str(s.ffmpegPath),
      ffprobePath: str(s.ffprobePath),
      version: str(s.version),
      source: str(s.source),
      reason: str(s.reason),
    },
    error: str(r.error),
  };
}

export function toUpdateSnapshot(v: unknown): UpdateSnapshot {
  const r = rec(v);
  return {
    revision: num(r.revision),
    currentVersion: str(r.currentVersion),
    version: str(r.version),
    status: str(r.status),
    written: num(r.written),
    total: num(r.total),
    ready: bool(r.ready),
    deferred: bool(r.deferred),
    error: str(r.error),
  };
}

export function toSessionInfo(v: unknown): SessionInfo {
  const r = rec(v);
  return {
    username: str(r.username),
    expiresAt: str(r.expiresAt),
    revision: num(r.revision),
    warning: str(r.warning),
  };
}

export function toProjectFolderSnapshot(v: unknown): ProjectFolderSnapshot {
  const r = rec(v);
  return { path: str(r.path), source: str(r.source), usable: bool(r.usable), error: str(r.error) };
}

// The settings a project starts with (the Select screen shows these before
// anything is stored); the output folder is left for the user or derived.
export function defaultProject(): ProjectData {
  return {
    name: '',
    targetTimeSec: 60,
    translateTo: '',
    videoPath: '',
    outputDir: '',
    banner: { imagePath: '', widthPct: 100, xPct: 50, yPct: 50 },
    subtitle: {
      fontFamily: 'Inter',
      fontSizePx: 48,
      colorHex: '#ffffff',
      outlineHex: '#000000',
      xPct: 50,
      yPct: 50,
    },
    aspect: { width: 9, height: 16 },
    extraAspects: [],
    reviewBeforeBurnIn: false,
  };
}
