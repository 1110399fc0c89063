import {
  defaultProject,
  defaultWorkflow,
  type Clip,
  type ProjectData,
  type StateSnapshot,
  type WorkflowState,
} from '@/bridge/records';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { initialData, type StoreData } from '@/state/store';

export function project(overrides: Partial<ProjectData> = {}): ProjectData {
  return {
    ...defaultProject(),
    name: 'Interview',
    videoPath: '/videos/interview.mp4',
    outputDir: '/out',
    ...overrides,
  };
}

export function clip(index: number, overrides: Partial<Clip> = {}): Clip {
  return {
    outputVersion: 0,
    renderedFingerprint: '',
    needsRender: true,
    index,
    startMs: index * 30_000,
    endMs: (index + 1) * 30_000,
    segments: [{ id: `s${index}`, startMs: index * 30_000, endMs: index * 30_000 + 2_000, text: `cue ${index}` }],
    outputPath: '',
    status: 'pending',
    error: '',
    canvases: [],
    ...overrides,
  };
}

export function workflow(overrides: Partial<WorkflowState> = {}): WorkflowState {
  return { ...defaultWorkflow(), ...overrides };
}

export function snapshot(revision: number, overrides: Partial<StateSnapshot> = {}): StateSnapshot {
  return {
    project: project(),
    hasProject: true,
    script: { segments: [], language: '', cleaned: false, warnings: [] },
    clips: [],
    ...overrides,
    workflow: { ...workflow(), ...overrides.workflow, revision },
  };
}

// The store of a document that has started: signed in, FFmpeg ready, a
// usable project folder; no project yet.
export function started(overrides: Partial<StoreData> = {}): StoreData {
  return {
    ...initialData(),
    bootstrap: 'done',
    session: { status: 'authenticated', session: { username: 'ada', expiresAt: '', revision: 1, warning: '' } },
    toolchain: {
      revision: 1,
      installID: '',
      phase: 'ready',
      pct: 1,
      indeterminate: false,
      status: { ready: true, ffmpegPath: '', ffprobePath: '', version: '7.1', source: 'path', reason: '' },
      error: '',
    },
    projectPreferences: { snapshot: { path: '/p', source: 'saved', usable: true, error: '' }, busy: false },
    ...overrides,
  };
}

// The answers of a back end that starts cleanly: signed in, FFmpeg ready, no
// last project, no update.
export function healthyBackEnd(fake: FakeBridge): FakeBridge {
  return fake
    .answer('UpdaterService', 'GetSnapshot', { revision: 1, currentVersion: '1.3.0', status: 'idle' })
    .answer('SystemService', 'GetProjectFolder', { path: '/home/me/Documents', source: 'documents', usable: true })
    .answer('SystemService', 'TranslateTargets', [{ code: 'de', name: 'German', label: 'Deutsch' }])
    .answer('SystemService', 'Platform', 'linux')
    .answer('FFmpegSetupService', 'GetSnapshot', {
      revision: 3,
      phase: 'ready',
      status: { ready: true, version: '7.1', source: 'path' },
    })
    .answer('AppService', 'LoadLastProject', false)
    .answer('StoreService', 'GetSnapshot', {
      hasProject: false,
      workflow: { mode: 'idle', phase: 'idle', clipIndex: -1 },
    })
    .answer('AuthService', 'RestoreSession', { username: 'ada', revision: 1 });
}
