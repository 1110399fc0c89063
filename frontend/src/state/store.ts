import { create } from 'zustand';
import {
  defaultWorkflow,
  toClips,
  type Clip,
  type JobProgress,
  type MediaInfo,
  type ProjectData,
  type ProjectFolderSnapshot,
  type Script,
  type SessionInfo,
  type StateSnapshot,
  type ToolchainSnapshot,
  type TranslateTarget,
  type UpdateSnapshot,
  type WorkflowState,
} from '@/bridge/records';
import { currentLocale, switchLanguage } from '@/i18n/i18n';
import { normaliseLanguage, storeLocale, type Locale } from '@/i18n/languages';
import { log } from '@/lib/log';
import { describeFailure, readSourcePathWith } from './failure-text';

export type Platform = 'darwin' | 'windows' | 'linux' | 'web';
export type Bootstrap = 'idle' | 'loading' | 'done' | 'error';
export type JobStatus = 'idle' | 'running' | 'done' | 'cancelled' | 'error';
export type SessionStatus = 'unknown' | 'authenticated' | 'anonymous';
export type RevisionKey = 'project' | 'script' | 'clips' | 'workflow' | 'auth';
export type StateKey = 'project' | 'script' | 'clips' | 'workflow';
export type UpdateAction = 'install' | 'defer';
export type Severity = 'error' | 'info';

export interface CueDraft {
  id: string;
  start: string;
  end: string;
  text: string;
}

export interface ClipDraft {
  start: string;
  end: string;
  cues: CueDraft[];
  error: string | null;
  dirty: boolean;
  // The stored clip the edit began from (its content as text): a clip that
  // arrives different was changed elsewhere (another window) meanwhile.
  base?: string;
}

// A notice tied to a project goes when another project opens (or the
// project closes); an application notice stays until dismissed.
export type NoticeScope = 'project' | 'app';

export interface Notice {
  id: number;
  message: string;
  severity: Severity;
  scope: NoticeScope;
  // The technical text behind a message in the user's words, shown on demand.
  details?: string;
  // The catalogue key of the message: shown in the language of the moment.
  key?: string;
  // A notice that, once dismissed, is not shown again, under this name.
  remember?: string;
}

export interface NoticeOptions {
  scope?: NoticeScope;
  details?: string;
  key?: string;
  remember?: string;
}

const dismissedPrefix = 'zelmar.dismissed.';

function dismissedForGood(name: string): boolean {
  try {
    return window.localStorage.getItem(dismissedPrefix + name) === '1';
  } catch {
    return false;
  }
}

function rememberDismissed(name: string): void {
  try {
    window.localStorage.setItem(dismissedPrefix + name, '1');
  } catch {
    // Without storage it is told again at the next start.
  }
}

export interface JobRecord {
  status: JobStatus;
  progress: JobProgress | null;
  // The last fraction reported for each clip of the job, by clip index:
  // clips render side by side, and each report names one of them.
  clipProgress?: Record<number, number>;
  error: string | null;
  finishedStage: string | null;
}

export interface Selection {
  mediaInfo: MediaInfo | null;
  probing: boolean;
  // The probe of the current source failed: it is no video that can be read.
  unreadable: boolean;
  starting: boolean;
}

export interface StoreData {
  toolchain: ToolchainSnapshot | null;
  projectPreferences: { snapshot: ProjectFolderSnapshot | null; busy: boolean };
  update: UpdateSnapshot;
  updateAction: UpdateAction | null;
  updateActionError: string;
  session: { status: SessionStatus; session: SessionInfo | null };
  // The saved sign-in is still being read from the system keyring, which
  // may be waiting for its user (an unlock prompt) or not answering.
  keyringAsked: boolean;
  project: ProjectData | null;
  script: Script | null;
  clips: Clip[];
  job: JobRecord;
  projectSwitching: boolean;
  workflow: WorkflowState;
  revisions: Partial<Record<RevisionKey, number>>;
  projectDraft: ProjectData | null;
  clipDrafts: Record<number, ClipDraft>;
  // The script as worded at a review stop, not yet written; its error is the
  // last write's refusal.
  scriptDraft: { script: Script; error: string | null } | null;
  // The job whose review stop Continue was pressed at: edits typed from then
  // on would reach a run that has moved on.
  reviewContinuing: string | null;
  selection: Selection;
  scrollPositions: Record<string, number>;
  projectUIEpoch: number;
  platform: Platform;
  translateTargets: TranslateTarget[];
  locale: Locale;
  bootstrap: Bootstrap;
  notices: Notice[];
}

// Actions are properties, not methods: none uses `this`, so a selector may
// hand one out on its own.
export interface StoreActions {
  applyToolchain: (snapshot: ToolchainSnapshot) => void;
  applyUpdate: (snapshot: UpdateSnapshot) => void;
  applySnapshot: (snapshot: StateSnapshot) => void;
  // Revision rule for the four state events: applied only when newer than
  // anything accepted for the key.
  acceptStateEvent: {
    (key: 'project', revision: number, data: ProjectData): void;
    (key: 'script', revision: number, data: Script): void;
    (key: 'clips', revision: number, data: Clip[]): void;
    (key: 'workflow', revision: number, data: WorkflowState): void;
  };
  setWorkflow: (state: WorkflowState) => void;
  setProject: (project: ProjectData | null) => void;
  setScript: (script: Script) => void;
  setClips: (list: unknown) => void;
  jobProgress: (progress: JobProgress) => void;
  jobDone: (stage: string) => void;
  jobCancelled: (stage: string) => void;
  jobError: (stage: string, message: string) => void;
  // The job ended unseen (its terminal event was lost): no longer running.
  jobEnded: () => void;
  sessionAuthenticated: (info: SessionInfo) => void;
  sessionAnonymous: () => void;
  setKeyringAsked: (asked: boolean) => void;
  setAuthRevision: (revision: number) => void;
  setBootstrap: (state: Bootstrap) => void;
  setPlatform: (platform: Platform) => void;
  setTranslateTargets: (list: TranslateTarget[]) => void;
  setLocale: (code: string) => void;
  setProjectPreferences: (prefs: { snapshot?: ProjectFolderSnapshot | null; busy: boolean }) => void;
  setProjectSwitching: (switching: boolean) => void;
  setProjectDraft: (draft: ProjectData | null) => void;
  setClipDraft: (index: number, draft: ClipDraft | null) => void;
  setScriptDraft: (draft: { script: Script; error: string | null } | null) => void;
  setReviewContinuing: (jobID: string | null) => void;
  setSelection: (patch: Partial<Selection>) => void;
  setScrollPosition: (path: string, offset: number) => void;
  setUpdateAction: (action: UpdateAction | null, error?: string) => void;
  clearProjectUI: () => void;
  // Without a scope, a notice pushed while a project is held is tied to it.
  pushNotice: (message: string, severity?: Severity, options?: NoticeOptions) => void;
  dismissNotice: (id: number) => void;
}

export type AppState = StoreData & StoreActions;

export function initialData(): StoreData {
  return {
    toolchain: null,
    projectPreferences: { snapshot: null, busy: false },
    update: {
      revision: 0,
      currentVersion: '',
      version: '',
      status: 'disabled',
      written: 0,
      total: 0,
      ready: false,
      deferred: false,
      error: '',
    },
    updateAction: null,
    updateActionError: '',
    session: { status: 'unknown', session: null },
    keyringAsked: false,
    project: null,
    script: null,
    clips: [],
    job: idleJob(),
    projectSwitching: false,
    workflow: defaultWorkflow(),
    revisions: {},
    projectDraft: null,
    clipDrafts: {},
    scriptDraft: null,
    reviewContinuing: null,
    selection: initialSelection(),
    scrollPositions: {},
    projectUIEpoch: 0,
    platform: 'web',
    translateTargets: [],
    locale: currentLocale(),
    bootstrap: 'idle',
    notices: [],
  };
}

function idleJob(): JobRecord {
  return { status: 'idle', progress: null, clipProgress: {}, error: null, finishedStage: null };
}

function initialSelection(): Selection {
  return { mediaInfo: null, probing: false, unreadable: false, starting: false };
}

// One counter for the document's life: notice ids are never reused.
let noticeCounter = 0;

function notice(state: StoreData, message: string, severity: Severity, options: NoticeOptions = {}): Notice {
  noticeCounter += 1;
  const scope = options.scope ?? (state.project !== null ? 'project' : 'app');
  const made: Notice = { id: noticeCounter, message, severity, scope };
  if (options.details !== undefined && options.details !== '' && options.details !== message) {
    made.details = options.details;
  }
  if (options.key !== undefined) made.key = options.key;
  if (options.remember !== undefined) made.remember = options.remember;
  return made;
}

export function resetNoticeCounter(): void {
  noticeCounter = 0;
}

// A missing revision counts as -1, so revision 0 is accepted the first time.
export function revisionOf(state: StoreData, key: RevisionKey): number {
  return state.revisions[key] ?? -1;
}

export function isEmptyProject(project: ProjectData | null | undefined): boolean {
  return (
    !project ||
    (project.name === '' && project.videoPath === '' && project.outputDir === '' && project.targetTimeSec === 0)
  );
}

// The state changes behind setProject, setScript, setClips and setWorkflow,
// shared with the state events so that an event and its revision land in
// one change.
function projectChange(state: StoreData, project: ProjectData | null): Partial<StoreData> {
  const empty = isEmptyProject(project);
  log.info('store: project:updated', { name: project?.name ?? '', empty });
  const held = state.project;
  const dropDrafts = empty || !held || held.videoPath !== project?.videoPath;
  return {
    project: empty ? null : project,
    ...(dropDrafts ? { clipDrafts: {} } : {}),
  };
}

function scriptChange(script: Script): Partial<StoreData> {
  log.info('store: script:updated', { segments: script.segments.length });
  return { script };
}

function clipsChange(state: StoreData, list: unknown): Partial<StoreData> {
  const clips = toClips(list);
  log.info('store: clips:updated', { count: clips.length });
  const present = new Set(clips.map((c) => c.index));
  const clipDrafts: Record<number, ClipDraft> = {};
  for (const [key, draft] of Object.entries(state.clipDrafts)) {
    if (present.has(Number(key))) clipDrafts[Number(key)] = draft;
  }
  return { clips, clipDrafts };
}

export const useAppStore = create<AppState>()((set, get) => ({
  ...initialData(),

  applyToolchain(snapshot) {
    const held = get().toolchain;
    if (held && snapshot.revision < held.revision) return;
    if (!held || held.phase !== snapshot.phase) {
      log.info('toolchain: state', {
        phase: snapshot.phase,
        ready: snapshot.status.ready,
        source: snapshot.status.source,
      });
    }
    set({ toolchain: snapshot });
  },

  applyUpdate(snapshot) {
    const held = get().update;
    if (snapshot.revision < held.revision) return;
    if (held.status !== snapshot.status) {
      log.info('update: state', { status: snapshot.status, version: snapshot.version });
    }
    set({ update: snapshot });
  },

  applySnapshot(snapshot) {
    set((state) => {
      const r = snapshot.workflow.revision;
      const takes = (key: StateKey) => r >= revisionOf(state, key);
      const next: Partial<StoreData> = {};
      if (takes('project')) next.project = snapshot.hasProject ? snapshot.project : null;
      if (takes('script')) next.script = snapshot.script;
      if (takes('clips')) next.clips = snapshot.clips;
      if (takes('workflow')) next.workflow = snapshot.workflow;
      const revisions = { ...state.revisions };
      for (const key of ['project', 'script', 'clips', 'workflow'] as const) {
        revisions[key] = Math.max(r, revisionOf(state, key));
      }
      return { ...next, revisions };
    });
  },

  acceptStateEvent(key: StateKey, revision: number, data: unknown) {
    set((state) => {
      if (revision <= revisionOf(state, key)) return state;
      let change: Partial<StoreData>;
      switch (key) {
        case 'project':
          change = projectChange(state, data as ProjectData);
          break;
        case 'script':
          change = scriptChange(data as Script);
          break;
        case 'clips':
          change = clipsChange(state, data);
          break;
        case 'workflow':
          change = { workflow: data as WorkflowState };
          break;
      }
      return { ...change, revisions: { ...state.revisions, [key]: revision } };
    });
  },

  setWorkflow(workflow) {
    set({ workflow });
  },

  setProject(project) {
    set((state) => projectChange(state, project));
  },

  setScript(script) {
    set(scriptChange(script));
  },

  setClips(list) {
    set((state) => clipsChange(state, list));
  },

  jobProgress(progress) {
    set((state) => {
      const sameJob = state.job.progress?.jobID === progress.jobID;
      const clipProgress = sameJob ? { ...state.job.clipProgress } : {};
      if (progress.stage === 'rendering') {
        clipProgress[progress.clipIndex] = progress.clipPct;
        for (const c of progress.clips ?? []) clipProgress[c.clipIndex] = c.clipPct;
      }
      return { job: { ...state.job, status: 'running', progress, clipProgress } };
    });
  },

  jobDone(stage) {
    log.info('store: job done', { stage });
    set({ job: { status: 'done', progress: null, error: null, finishedStage: stage } });
  },

  jobCancelled(stage) {
    log.warn('store: job cancelled', { stage });
    set((state) => ({ job: { ...state.job, status: 'cancelled', finishedStage: stage } }));
  },

  jobError(stage, message) {
    log.warn('store: job error', { stage, message });
    set((state) => {
      const shown = describeFailure(message);
      return {
        job: { ...state.job, status: 'error', error: message, finishedStage: stage },
        notices: [...state.notices, notice(state, shown.message, 'error', { details: shown.details })],
      };
    });
  },

  jobEnded() {
    log.warn('store: job ended unseen');
    set({ job: idleJob() });
  },

  sessionAuthenticated(info) {
    log.info('store: session authenticated', { username: info.username });
    set({ session: { status: 'authenticated', session: info } });
  },

  sessionAnonymous() {
    log.info('store: session cleared');
    set({ session: { status: 'anonymous', session: null } });
  },

  setKeyringAsked(keyringAsked) {
    set({ keyringAsked });
  },

  setAuthRevision(revision) {
    set((state) => ({ revisions: { ...state.revisions, auth: revision } }));
  },

  setBootstrap(bootstrap) {
    set({ bootstrap });
  },

  setPlatform(platform) {
    set({ platform });
  },

  setTranslateTargets(translateTargets) {
    set({ translateTargets });
  },

  setLocale(code) {
    const locale = normaliseLanguage(code) ?? 'en';
    switchLanguage(locale);
    storeLocale(locale);
    log.info('ui: language', { locale });
    set({ locale });
  },

  setProjectPreferences({ snapshot, busy }) {
    set((state) => ({
      projectPreferences: {
        snapshot: snapshot === undefined ? state.projectPreferences.snapshot : snapshot,
        busy,
      },
    }));
  },

  setProjectSwitching(projectSwitching) {
    set({ projectSwitching });
  },

  setProjectDraft(projectDraft) {
    set({ projectDraft });
  },

  setClipDraft(index, draft) {
    set((state) => {
      const clipDrafts = { ...state.clipDrafts };
      if (draft) clipDrafts[index] = draft;
      else delete clipDrafts[index];
      return { clipDrafts };
    });
  },

  setScriptDraft(draft) {
    set({ scriptDraft: draft });
  },

  setReviewContinuing(jobID) {
    set({ reviewContinuing: jobID });
  },

  setSelection(patch) {
    set((state) => ({ selection: { ...state.selection, ...patch } }));
  },

  setScrollPosition(path, offset) {
    set((state) => ({ scrollPositions: { ...state.scrollPositions, [path]: offset } }));
  },

  setUpdateAction(updateAction, error) {
    set(error === undefined ? { updateAction } : { updateAction, updateActionError: error });
  },

  clearProjectUI() {
    set((state) => ({
      job: idleJob(),
      projectDraft: null,
      clipDrafts: {},
      scriptDraft: null,
      reviewContinuing: null,
      selection: initialSelection(),
      scrollPositions: {},
      projectUIEpoch: state.projectUIEpoch + 1,
      notices: state.notices.filter((n) => n.scope !== 'project'),
    }));
  },

  pushNotice(message, severity = 'error', options) {
    // A remembered notice is told once, and never after its dismissal.
    const name = options?.remember;
    if (name !== undefined && (dismissedForGood(name) || get().notices.some((n) => n.remember === name))) return;
    set((state) => ({ notices: [...state.notices, notice(state, message, severity, options)] }));
  },

  dismissNotice(id) {
    const name = get().notices.find((n) => n.id === id)?.remember;
    if (name !== undefined) rememberDismissed(name);
    set((state) => ({ notices: state.notices.filter((n) => n.id !== id) }));
  },
}));

readSourcePathWith(() => {
  const s = useAppStore.getState();
  return (s.projectDraft ?? s.project)?.videoPath ?? '';
});

export function resetStore(): void {
  useAppStore.setState(initialData());
}
