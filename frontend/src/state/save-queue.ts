import {
  defaultProject,
  type Aspect,
  type BannerConfig,
  type Clip,
  type ClipEdit,
  type ProjectData,
  type Script,
  type SubtitleStyle,
} from '@/bridge/records';
import { StoreService } from '@/bridge/services';
import { t } from '@/i18n/i18n';
import { errorText } from '@/lib/error-text';
import { log } from '@/lib/log';
import { formatTimecode, parseTimecode } from '@/lib/timecode';
import { describeFailure } from './failure-text';
import { refusedField, withFieldRestored } from './refused-field';
import { refreshSnapshot } from './snapshot';
import { useAppStore, type ClipDraft } from './store';

// Every write of the user's edits goes through one serial queue, so the back
// end sees them in the order they were made and a pipeline command can wait
// for all of them.

export const projectSaveDelayMs = 140;

let tail: Promise<void> = Promise.resolve();
let pendingTasks = 0;
let saveTimer: ReturnType<typeof setTimeout> | null = null;

// Runs the task after every task queued before it has ended, whatever their
// outcome; its own outcome goes to its caller only.
export function enqueue<T>(task: () => Promise<T>): Promise<T> {
  pendingTasks += 1;
  const run = tail.then(task);
  tail = run.then(
    () => {
      pendingTasks -= 1;
    },
    () => {
      pendingTasks -= 1;
    },
  );
  return run;
}

export async function whenIdle(): Promise<void> {
  while (pendingTasks > 0) await tail;
}

function cancelSaveTimer(): void {
  if (saveTimer !== null) {
    clearTimeout(saveTimer);
    saveTimer = null;
  }
}

export type ProjectPatch = Partial<Omit<ProjectData, 'banner' | 'subtitle' | 'aspect'>> & {
  banner?: Partial<BannerConfig>;
  subtitle?: Partial<SubtitleStyle>;
  aspect?: Partial<Aspect>;
};

// Text fields wait for the typing to pause; drags and source changes pass
// immediate and are written at once.
export function patchProject(patch: ProjectPatch, immediate = false): void {
  const state = useAppStore.getState();
  const base = state.projectDraft ?? state.project ?? defaultProject();
  const merged: ProjectData = {
    ...base,
    ...patch,
    banner: { ...base.banner, ...patch.banner },
    subtitle: { ...base.subtitle, ...patch.subtitle },
    aspect: { ...base.aspect, ...patch.aspect },
  };
  state.setProjectDraft(merged);
  cancelSaveTimer();
  if (immediate) {
    saveProjectDraft().catch(() => {
      // Reported by saveProjectDraft.
    });
  } else {
    saveTimer = setTimeout(() => {
      saveTimer = null;
      saveProjectDraft().catch(() => {
        // Reported by saveProjectDraft.
      });
    }, projectSaveDelayMs);
  }
}

export function saveProjectDraft(): Promise<void> {
  cancelSaveTimer();
  const draft = useAppStore.getState().projectDraft;
  if (!draft) return Promise.resolve();
  return enqueue(async () => {
    try {
      await StoreService.SetProject(draft);
    } catch (err) {
      log.error('editor: project save failed', { error: err });
      const refused = refusedField(errorText(err));
      if (refused === null) {
        // Say why when the cause is known (a full disk, a vanished source);
        // the back end's own text stays under Details either way.
        const cause = describeFailure(errorText(err));
        const message =
          cause.details !== '' ? t('errors.saveProjectCause', { cause: cause.message }) : t('errors.saveProject');
        useAppStore.getState().pushNotice(message, 'error', { details: errorText(err) });
        throw err;
      }
      // One refused setting must not hold back the others: it goes back to
      // its saved value and the rest of the draft is written again.
      const file = draft.banner.imagePath.slice(draft.banner.imagePath.lastIndexOf('/') + 1);
      const message =
        refused.messageKey !== undefined
          ? t(refused.messageKey, { file })
          : t('errors.fieldRefused', { field: t(refused.labelKey) });
      useAppStore.getState().pushNotice(message, 'error', { details: errorText(err) });
      const now = useAppStore.getState();
      if (now.projectDraft === draft) {
        now.setProjectDraft(withFieldRestored(draft, now.project ?? defaultProject(), refused.path));
        saveProjectDraft().catch(() => {
          // Reported by saveProjectDraft.
        });
      }
      throw err;
    }
    const store = useAppStore.getState();
    store.setProject(draft);
    // An edit made while this one was written stays pending.
    if (useAppStore.getState().projectDraft === draft) store.setProjectDraft(null);
  });
}

// The script as the user words it while a run waits at the script; written
// once the typing pauses, and before the run goes on. It is held in the
// store, so that a refused write shows with the script and can be discarded.
let scriptTimer: ReturnType<typeof setTimeout> | null = null;

export function editScriptDraft(script: Script): void {
  useAppStore.getState().setScriptDraft({ script, error: null });
  if (scriptTimer !== null) clearTimeout(scriptTimer);
  scriptTimer = setTimeout(() => {
    scriptTimer = null;
    saveScriptDraft().catch(() => {
      // Reported by saveScriptDraft.
    });
  }, projectSaveDelayMs);
}

export function discardScriptDraft(): void {
  if (scriptTimer !== null) clearTimeout(scriptTimer);
  scriptTimer = null;
  useAppStore.getState().setScriptDraft(null);
}

export function saveScriptDraft(): Promise<void> {
  if (scriptTimer !== null) clearTimeout(scriptTimer);
  scriptTimer = null;
  const draft = useAppStore.getState().scriptDraft;
  if (!draft) return Promise.resolve();
  return enqueue(async () => {
    try {
      await StoreService.SetScript(draft.script);
    } catch (err) {
      log.error('editor: script save failed', { error: err });
      const failure = describeFailure(errorText(err));
      const store = useAppStore.getState();
      if (store.scriptDraft === draft) store.setScriptDraft({ script: draft.script, error: failure.message });
      store.pushNotice(t('errors.saveScript'), 'error', { details: errorText(err) });
      throw err;
    }
    // An edit made while this one was written stays pending.
    if (useAppStore.getState().scriptDraft === draft) useAppStore.getState().setScriptDraft(null);
  });
}

export function clipDraftFromClip(clip: Clip): ClipDraft {
  return {
    start: formatTimecode(clip.startMs),
    end: formatTimecode(clip.endMs),
    cues: clip.segments.map((s) => ({
      id: s.id,
      start: formatTimecode(s.startMs),
      end: formatTimecode(s.endMs),
      text: s.text,
    })),
    error: null,
    dirty: false,
  };
}

// The content of a clip that an edit replaces, as one text.
export function clipContent(clip: Clip): string {
  return JSON.stringify([clip.startMs, clip.endMs, clip.segments.map((s) => [s.id, s.startMs, s.endMs, s.text])]);
}

export function editClipDraft(index: number, draft: ClipDraft): void {
  const store = useAppStore.getState();
  const clip = store.clips.find((c) => c.index === index);
  const base = store.clipDrafts[index]?.base ?? draft.base ?? (clip ? clipContent(clip) : undefined);
  store.setClipDraft(index, { ...draft, dirty: true, error: null, ...(base !== undefined ? { base } : {}) });
}

export function discardClipDraft(index: number): void {
  useAppStore.getState().setClipDraft(index, null);
}

function markDraftError(index: number, error: string): void {
  const current = useAppStore.getState().clipDrafts[index];
  if (current) useAppStore.getState().setClipDraft(index, { ...current, error });
}

function clipEditOf(draft: ClipDraft): { edit: ClipEdit } | { error: string } {
  const ms = (text: string): number | string => {
    const parsed = parseTimecode(text);
    return parsed.ok ? parsed.ms : parsed.error;
  };
  const startMs = ms(draft.start);
  if (typeof startMs === 'string') return { error: startMs };
  const endMs = ms(draft.end);
  if (typeof endMs === 'string') return { error: endMs };
  const segments: ClipEdit['segments'] = [];
  for (const cue of draft.cues) {
    const cueStart = ms(cue.start);
    if (typeof cueStart === 'string') return { error: cueStart };
    const cueEnd = ms(cue.end);
    if (typeof cueEnd === 'string') return { error: cueEnd };
    segments.push({ id: cue.id, startMs: cueStart, endMs: cueEnd, text: cue.text });
  }
  return { edit: { startMs, endMs, segments } };
}

export function saveClipDraft(index: number): Promise<void> {
  const draft = useAppStore.getState().clipDrafts[index];
  if (!draft || !draft.dirty) return Promise.resolve();
  const built = clipEditOf(draft);
  if ('error' in built) {
    markDraftError(index, built.error);
    return Promise.reject(new Error(built.error));
  }
  return enqueue(async () => {
    try {
      await StoreService.UpdateClipContent(index, built.edit);
      await refreshSnapshot();
    } catch (err) {
      markDraftError(index, errorText(err));
      log.error('editor: clip save failed', { index, error: err });
      throw err;
    }
    const store = useAppStore.getState();
    const now = store.clipDrafts[index];
    if (now === draft) {
      discardClipDraft(index);
      return;
    }
    // An edit made while this one was written goes on from the clip as this
    // write left it: that change is its own, not another window's.
    const saved = store.clips.find((c) => c.index === index);
    if (now !== undefined && saved !== undefined) store.setClipDraft(index, { ...now, base: clipContent(saved) });
  });
}

// Writes every pending edit: the project draft first, then the script, then the clip drafts
// by ascending index. The first failure ends the flush.
export async function flushEdits(): Promise<void> {
  await whenIdle();
  await saveProjectDraft();
  await saveScriptDraft();
  const indices = Object.keys(useAppStore.getState().clipDrafts)
    .map(Number)
    .sort((a, b) => a - b);
  for (const index of indices) await saveClipDraft(index);
  await whenIdle();
}

export function resetSaveQueue(): void {
  cancelSaveTimer();
  if (scriptTimer !== null) clearTimeout(scriptTimer);
  scriptTimer = null;
  tail = Promise.resolve();
  pendingTasks = 0;
}
