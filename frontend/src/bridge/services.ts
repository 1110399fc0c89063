import { t } from '@/i18n/i18n';
import type { CallOptions } from './bridge';
import { getBridge } from './current';
import {
  toClips,
  toMediaInfo,
  toPreviewFrame,
  toProject,
  toProjectFolderSnapshot,
  toScript,
  toSessionInfo,
  toSnapshot,
  toToolchainSnapshot,
  toTranslateTarget,
  toUpdateSnapshot,
  toWorkflow,
  type Aspect,
  type Clip,
  type ClipEdit,
  type ProjectData,
  type Script,
  type Stage,
} from './records';

// Typed operations of the back end's services. Arguments go in the order the
// services define; answers are completed into full records on arrival.

function call(service: string, method: string, args: unknown[] = [], options?: CallOptions): Promise<unknown> {
  return getBridge().call(service, method, args, options);
}

// How long a person waits on an answer that should be at hand at once (a
// read of the held state, a probe, a save) before the call is given up and
// says so. Not bounded: dialogs and sign-in, which wait on the person or the
// network; installs, checks and previews, which have their own ends; and
// opening, loading and launching, which may hash a long source video.
export const userWaitMs = 30_000;
const waited: CallOptions = { timeoutMs: userWaitMs };

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A whole number of ms; 0 for anything else.
function wholeMs(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v > 0 ? v : 0;
}

function nothing(): void {}

export const StoreService = {
  GetSnapshot: () => call('StoreService', 'GetSnapshot', [], waited).then(toSnapshot),
  GetProject: () => call('StoreService', 'GetProject', [], waited).then(toProject),
  GetScript: () => call('StoreService', 'GetScript', [], waited).then(toScript),
  GetClips: () => call('StoreService', 'GetClips', [], waited).then(toClips),
  GetWorkflow: () => call('StoreService', 'GetWorkflow', [], waited).then(toWorkflow),
  SetProject: (project: ProjectData) => call('StoreService', 'SetProject', [project]).then(nothing),
  SetScript: (script: Script) => call('StoreService', 'SetScript', [script]).then(nothing),
  SetClips: (clips: Clip[]) => call('StoreService', 'SetClips', [clips]).then(nothing),
  UpdateClipContent: (index: number, edit: ClipEdit) =>
    call('StoreService', 'UpdateClipContent', [index, edit]).then(nothing),
  // Points the project at its source video where it now lies; the back end
  // refuses a file that is not that video.
  RelocateSource: (videoPath: string) => call('StoreService', 'RelocateSource', [videoPath]).then(nothing),
  NewProject: () => call('StoreService', 'NewProject', [], waited).then(nothing),
  OpenProject: (path: string) => call('StoreService', 'OpenProject', [path]).then(nothing),
  LoadProject: (dir: string) => call('StoreService', 'LoadProject', [dir]).then(nothing),
  SaveAll: () => call('StoreService', 'SaveAll', [], waited).then(nothing),
  Reset: () => call('StoreService', 'Reset', [], waited).then(nothing),
  StartPipeline: () => call('StoreService', 'StartPipeline').then(text),
  AdvancePipeline: (runID: string, jobID: string) =>
    call('StoreService', 'AdvancePipeline', [runID, jobID]).then(nothing),
  StartStage: (stage: Stage) => call('StoreService', 'StartStage', [stage]).then(nothing),
  StartRenderClip: (index: number) => call('StoreService', 'StartRenderClip', [index]).then(nothing),
  CancelJob: () => call('StoreService', 'CancelJob', [], waited).then(nothing),
};

export const AppService = {
  LoadLastProject: () => call('AppService', 'LoadLastProject').then((v) => v === true),
  ActiveRoot: () => call('AppService', 'ActiveRoot', [], waited).then(text),
};

export const AuthService = {
  Login: (username: string, password: string) => call('AuthService', 'Login', [username, password]).then(toSessionInfo),
  RestoreSession: () => call('AuthService', 'RestoreSession').then(toSessionInfo),
  GetSession: () => call('AuthService', 'GetSession', [], waited).then(toSessionInfo),
  CancelLogin: () => call('AuthService', 'CancelLogin').then(nothing),
  Logout: () => call('AuthService', 'Logout').then(nothing),
};

export const FFmpegSetupService = {
  GetSnapshot: () => call('FFmpegSetupService', 'GetSnapshot', [], waited).then(toToolchainSnapshot),
  Install: () => call('FFmpegSetupService', 'Install').then(toToolchainSnapshot),
  Cancel: () => call('FFmpegSetupService', 'Cancel', [], waited).then(nothing),
};

export const FFMPEGService = {
  Probe: (videoPath: string) => call('FFMPEGService', 'Probe', [videoPath], waited).then(toMediaInfo),
  GrabFrame: (videoPath: string, positionMs: number, options?: CallOptions) =>
    call('FFMPEGService', 'GrabFrame', [videoPath, positionMs], options).then(text),
  // Where a still of the file is best taken, in ms: 0 unless it opens dark.
  PosterPosition: (videoPath: string, options?: CallOptions) =>
    call('FFMPEGService', 'PosterPosition', [videoPath], options).then(wholeMs),
};

export const PreviewService = {
  Frame: (positionMs: number, fallbackText: string, options?: CallOptions) =>
    call('PreviewService', 'Frame', [positionMs, fallbackText], options).then(toPreviewFrame),
  // The frame on the main canvas or on one of the extra canvases, named by its sides.
  CanvasFrame: (positionMs: number, fallbackText: string, canvas: Aspect, options?: CallOptions) =>
    call(
      'PreviewService',
      'CanvasFrame',
      [positionMs, fallbackText, { width: canvas.width, height: canvas.height }],
      options,
    ).then(toPreviewFrame),
};

export const SystemService = {
  // The dialogs are titled in the user's language.
  OpenVideoFile: () => call('SystemService', 'OpenVideoFile', [t('components.dialog.video')]).then(text),
  OpenImageFile: () => call('SystemService', 'OpenImageFile', [t('components.dialog.image')]).then(text),
  OpenProjectFile: () => call('SystemService', 'OpenProjectFile', [t('components.dialog.project')]).then(text),
  SelectFolder: () => call('SystemService', 'SelectFolder', [t('components.dialog.folder')]).then(text),
  GetProjectFolder: () => call('SystemService', 'GetProjectFolder', [], waited).then(toProjectFolderSnapshot),
  SelectProjectFolder: () =>
    call('SystemService', 'SelectProjectFolder', [t('components.dialog.projectFolder')]).then(toProjectFolderSnapshot),
  RevealInFinder: (path: string) => call('SystemService', 'RevealInFinder', [path], waited).then(nothing),
  MediaURL: (path: string, options?: CallOptions) => call('SystemService', 'MediaURL', [path], options).then(text),
  MediaRoot: () => call('SystemService', 'MediaRoot', [], waited).then(text),
  ReadImageFile: (path: string) => call('SystemService', 'ReadImageFile', [path], waited).then(text),
  Platform: () => call('SystemService', 'Platform', [], waited).then(text),
  TranslateTargets: () =>
    call('SystemService', 'TranslateTargets', [], waited).then((v) =>
      Array.isArray(v) ? v.map(toTranslateTarget) : [],
    ),
  Minimise: () => call('SystemService', 'Minimise').then(nothing),
  Maximise: () => call('SystemService', 'Maximise').then(nothing),
  Close: () => call('SystemService', 'Close').then(nothing),
};

export const UpdaterService = {
  GetSnapshot: () => call('UpdaterService', 'GetSnapshot', [], waited).then(toUpdateSnapshot),
  Check: () => call('UpdaterService', 'Check').then(toUpdateSnapshot),
  Install: () => call('UpdaterService', 'Install').then(toUpdateSnapshot),
  Defer: () => call('UpdaterService', 'Defer', [], waited).then(toUpdateSnapshot),
  CurrentVersion: () => call('UpdaterService', 'CurrentVersion', [], waited).then(text),
  State: () => call('UpdaterService', 'State', [], waited).then(text),
};
