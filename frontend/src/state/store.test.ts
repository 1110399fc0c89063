import { describe, expect, it } from 'vitest';
import type { ToolchainSnapshot } from '@/bridge/records';
import { clip, project, snapshot, workflow } from '@/test/fixtures';
import { clipDraftFromClip } from './save-queue';
import { useAppStore } from './store';

const store = () => useAppStore.getState();

describe('revision rules', () => {
  it('drops an event whose revision equals that of an accepted snapshot', () => {
    store().applySnapshot(snapshot(7, { workflow: workflow({ phase: 'idle' }) }));
    store().acceptStateEvent('workflow', 7, workflow({ phase: 'working', revision: 7 }));
    expect(store().workflow.phase).toBe('idle');
  });

  it('applies a snapshot whose revision equals that of an accepted event', () => {
    store().acceptStateEvent('workflow', 7, workflow({ phase: 'working', revision: 7 }));
    store().applySnapshot(snapshot(7, { workflow: workflow({ phase: 'presenting' }) }));
    expect(store().workflow.phase).toBe('presenting');
    expect(store().revisions).toEqual({ project: 7, script: 7, clips: 7, workflow: 7 });
  });

  it('keeps the newer parts when a snapshot is older than some events', () => {
    store().acceptStateEvent('clips', 9, [clip(0), clip(1)]);
    store().applySnapshot(snapshot(8, { clips: [clip(0)], project: project({ name: 'Older' }) }));
    expect(store().clips).toHaveLength(2);
    expect(store().project?.name).toBe('Older');
    expect(store().revisions).toEqual({ project: 8, script: 8, clips: 9, workflow: 8 });
  });

  it('drops events older than the held revision and accepts revision 0 first', () => {
    store().acceptStateEvent('script', 0, { segments: [], language: 'en', cleaned: false, warnings: [] });
    expect(store().script?.language).toBe('en');
    store().acceptStateEvent('script', 5, { segments: [], language: 'nb', cleaned: false, warnings: [] });
    store().acceptStateEvent('script', 4, { segments: [], language: 'ru', cleaned: false, warnings: [] });
    expect(store().script?.language).toBe('nb');
  });

  it('takes the project as none from a snapshot without one, keeping clip drafts', () => {
    store().setClips([clip(0)]);
    store().setClipDraft(0, clipDraftFromClip(clip(0)));
    store().applySnapshot(snapshot(3, { hasProject: false }));
    expect(store().project).toBeNull();
    expect(store().clipDrafts[0]).toBeDefined();
  });

  it('stores an empty project from a snapshot as it is', () => {
    const empty = project({ name: '', videoPath: '', outputDir: '', targetTimeSec: 0 });
    store().applySnapshot(snapshot(3, { project: empty }));
    expect(store().project).toEqual(empty);
  });
});

describe('setProject', () => {
  it('holds no project and drops every clip draft for an empty project', () => {
    store().setProject(project());
    store().setClipDraft(2, clipDraftFromClip(clip(2)));
    store().acceptStateEvent('project', 4, project({ name: '', videoPath: '', outputDir: '', targetTimeSec: 0 }));
    expect(store().project).toBeNull();
    expect(store().clipDrafts).toEqual({});
  });

  it.each([
    ['a new video', project({ videoPath: '/videos/other.mp4' }), false],
    ['a new name only', project({ name: 'Renamed' }), true],
  ])('with %s keeps clip drafts: %s', (_, next, kept) => {
    store().setProject(project());
    store().setClipDraft(0, clipDraftFromClip(clip(0)));
    store().setProject(next);
    expect(store().clipDrafts[0] !== undefined).toBe(kept);
  });

  it('drops clip drafts when no project was held before', () => {
    store().setClipDraft(0, clipDraftFromClip(clip(0)));
    store().setProject(project());
    expect(store().clipDrafts).toEqual({});
  });
});

describe('setClips', () => {
  it('drops the drafts of clips that are gone', () => {
    store().setClips([clip(1), clip(2), clip(3)]);
    for (const i of [1, 2, 3]) store().setClipDraft(i, clipDraftFromClip(clip(i)));
    store().acceptStateEvent('clips', 2, [clip(1), clip(2)]);
    expect(Object.keys(store().clipDrafts)).toEqual(['1', '2']);
  });

  it('counts anything but a list as no clips', () => {
    store().setClips([clip(0)]);
    store().setClips(null);
    expect(store().clips).toEqual([]);
  });
});

describe('job record', () => {
  const progress = {
    jobID: 'j1',
    runID: '',
    clipPct: 0,
    stage: 'rendering',
    pct: 0.5,
    message: 'rendering',
    clipIndex: 0,
  };

  it('follows a job from progress to error, and a new job back to running', () => {
    store().jobProgress(progress);
    expect(store().job).toMatchObject({ status: 'running', progress });
    store().jobError('rendering', 'ffmpeg exited 1');
    expect(store().job).toMatchObject({ status: 'error', error: 'ffmpeg exited 1', finishedStage: 'rendering' });
    expect(store().notices).toEqual([{ id: 1, message: 'ffmpeg exited 1', severity: 'error', scope: 'app' }]);
    store().jobProgress({ ...progress, jobID: 'j2' });
    expect(store().job).toMatchObject({ status: 'running', error: 'ffmpeg exited 1', finishedStage: 'rendering' });
    store().jobDone('rendering');
    expect(store().job).toEqual({ status: 'done', progress: null, error: null, finishedStage: 'rendering' });
  });

  it('returns to idle and discards the project view with clearProjectUI', () => {
    store().jobDone('splitting');
    store().setProjectDraft(project());
    store().setScrollPosition('/split', 420);
    store().setSelection({ starting: true });
    store().clearProjectUI();
    const s = store();
    expect(s.job.status).toBe('idle');
    expect([s.projectDraft, s.scrollPositions, s.selection.starting, s.projectUIEpoch]).toEqual([null, {}, false, 1]);
  });
});

describe('own-revision snapshots', () => {
  const tool = (revision: number, phase: string): ToolchainSnapshot => ({
    revision,
    installID: '',
    phase,
    pct: 0,
    indeterminate: false,
    status: { ready: phase === 'ready', ffmpegPath: '', ffprobePath: '', version: '', source: '', reason: '' },
    error: '',
  });

  it('accepts a toolchain snapshot of equal or higher revision only', () => {
    store().applyToolchain(tool(4, 'downloading'));
    store().applyToolchain(tool(3, 'idle'));
    expect(store().toolchain?.phase).toBe('downloading');
    store().applyToolchain(tool(4, 'verifying'));
    expect(store().toolchain?.phase).toBe('verifying');
  });

  it('accepts an update snapshot of equal or higher revision only', () => {
    const update = { ...store().update, revision: 2, status: 'ready', ready: true };
    store().applyUpdate(update);
    store().applyUpdate({ ...update, revision: 1, status: 'checking' });
    expect(store().update.status).toBe('ready');
  });
});

describe('notices', () => {
  it('drops the notices of a project when its view is discarded, and keeps the application’s', () => {
    store().pushNotice('before any project');
    store().setProject(project({ name: 'A' }));
    store().pushNotice('preview of A failed');
    store().pushNotice('signed in again', 'info', { scope: 'app' });
    store().jobError('extraction', 'store: select project.json to open a project');
    expect(store().notices.map((n) => [n.message, n.scope, n.details ?? ''])).toEqual([
      ['before any project', 'app', ''],
      ['preview of A failed', 'project', ''],
      ['signed in again', 'app', ''],
      ['To open a project, choose its project.json file.', 'project', 'store: select project.json to open a project'],
    ]);
    store().clearProjectUI();
    expect(store().notices.map((n) => n.message)).toEqual(['before any project', 'signed in again']);
  });

  it('numbers notices from 1 and removes only the dismissed one', () => {
    store().pushNotice('first');
    store().pushNotice('second', 'info');
    store().pushNotice('third');
    store().dismissNotice(2);
    store().pushNotice('fourth');
    expect(store().notices.map((n) => [n.id, n.message, n.severity])).toEqual([
      [1, 'first', 'error'],
      [3, 'third', 'error'],
      [4, 'fourth', 'error'],
    ]);
  });
});
