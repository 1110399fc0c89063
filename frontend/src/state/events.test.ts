import { beforeEach, describe, expect, it, vi } from 'vitest';
import { reconnectedEvent } from '@/bridge/bridge';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { clip, project, snapshot, workflow } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { startEventBridge } from './events';
import { patchProject } from './save-queue';
import { gatingReason } from './selectors';
import { useAppStore } from './store';

const store = () => useAppStore.getState();
let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  startEventBridge();
});

describe('state events', () => {
  it('drop a workflow event of the revision a snapshot already gave', () => {
    store().applySnapshot(snapshot(7, { workflow: workflow({ phase: 'idle' }) }));
    fake.emit('workflow:updated', { revision: 7, data: workflow({ phase: 'working', revision: 7 }) });
    expect(store().workflow.phase).toBe('idle');
    fake.emit('workflow:updated', { revision: 8, data: workflow({ phase: 'working', revision: 8 }) });
    expect(store().workflow.phase).toBe('working');
  });

  it('leave no project and no clip drafts after an empty project', () => {
    fake.emit('project:updated', { revision: 1, data: project() });
    store().setClipDraft(0, { start: '0', end: '1', cues: [], error: null, dirty: true });
    fake.emit('project:updated', {
      revision: 2,
      data: { name: '', videoPath: '', outputDir: '', targetTimeSec: 0 },
    });
    expect(store().project).toBeNull();
    expect(store().clipDrafts).toEqual({});
  });

  it('complete missing members and null lists on arrival', () => {
    fake.emit('clips:updated', { revision: 1, data: [{ index: 4, segments: null }] });
    fake.emit('script:updated', { revision: 1, data: { segments: null, language: 'en' } });
    expect(store().clips[0]).toMatchObject({ index: 4, segments: [], outputPath: '', needsRender: false });
    expect(store().script).toEqual({ segments: [], language: 'en', cleaned: false, warnings: [] });
  });

  it('take clips in the order of their revisions, not of their arrival', () => {
    fake.emit('clips:updated', { revision: 5, data: [clip(0), clip(1)] });
    fake.emit('clips:updated', { revision: 4, data: [clip(0)] });
    expect(store().clips).toHaveLength(2);
  });
});

describe('job events', () => {
  const progress = (jobID: string) => ({ jobID, runID: 'r1', stage: 'extraction', pct: 0.2, message: 'transcribing' });

  beforeEach(() => {
    fake.emit('workflow:updated', { revision: 1, data: workflow({ jobID: 'job-a', phase: 'working' }) });
  });

  it.each([
    ['an empty jobID', ''],
    ['a jobID of another job', 'job-b'],
  ])('with %s change nothing', (_, jobID) => {
    const before = store();
    fake.emit('job:progress', progress(jobID));
    fake.emit('job:done', { stage: 'extraction', jobID, runID: '' });
    fake.emit('job:error', { stage: 'extraction', jobID, runID: '', message: 'boom' });
    expect(store()).toBe(before);
  });

  it('follow the current job to its end', () => {
    fake.emit('job:progress', progress('job-a'));
    expect(store().job).toMatchObject({ status: 'running', progress: { message: 'transcribing' } });
    fake.emit('job:cancelled', { stage: 'extraction', jobID: 'job-a', runID: 'r1' });
    expect(store().job).toMatchObject({ status: 'cancelled', finishedStage: 'extraction' });
  });

  it('show a job error as it arrives', () => {
    fake.emit('job:error', {
      stage: 'extraction',
      jobID: 'job-a',
      runID: '',
      message: 'Too much traffic (retry in 30 s)',
    });
    expect(store().notices.map((n) => n.message)).toEqual(['Too much traffic (retry in 30 s)']);
  });
});

describe('after the bridge reconnects', () => {
  const running = { jobID: 'job-a', runID: 'r1', stage: 'extraction', pct: 0.4, message: 'transcribing' };

  beforeEach(() => {
    fake.emit('workflow:updated', { revision: 3, data: workflow({ jobID: 'job-a', phase: 'working' }) });
    fake.emit('job:progress', running);
    fake
      .answer('FFmpegSetupService', 'GetSnapshot', { revision: 0 })
      .answer('UpdaterService', 'GetSnapshot', { revision: 0 })
      .answer('AuthService', 'GetSession', { username: '', revision: 0 });
  });

  // The job's end and its events were sent while the bridge was away.
  it.each([
    ['failed', workflow({ phase: 'error', error: 'store: transcribing: Server unavailable' }), 'error', 1],
    ['ended', workflow({ phase: 'idle' }), 'idle', 0],
    ['ended, and the next stage runs', workflow({ phase: 'working', jobID: 'job-b' }), 'idle', 0],
  ])('read the state again: a job that %s meanwhile is not shown running', async (_, w, status, notices) => {
    fake.answer('StoreService', 'GetSnapshot', snapshot(9, { workflow: w }));
    expect(gatingReason(store(), 'home')).toBe('home.gating.busy');
    fake.emit(reconnectedEvent, null);
    await vi.waitFor(() => expect(store().job.status).toBe(status));
    expect(store().workflow.revision).toBe(9);
    expect(store().notices).toHaveLength(notices);
    if (w.phase !== 'working') expect(gatingReason(store(), 'home')).toBeNull();
  });

  it('write the edit the drop cut off before reading the state again', async () => {
    fake.answer(
      'StoreService',
      'GetSnapshot',
      snapshot(4, { workflow: workflow({ phase: 'working', jobID: 'job-a' }) }),
    );
    fake.fail('StoreService', 'SetProject', 'bridge: connection closed');
    store().setProject(project({ name: 'Talk' }));
    patchProject({ name: 'Talk, cut' }, true);
    await vi.waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    await vi.waitFor(() => expect(store().notices).toHaveLength(1));
    expect(store().projectDraft?.name).toBe('Talk, cut');

    fake.answer('StoreService', 'SetProject', null);
    fake.emit(reconnectedEvent, null);
    await vi.waitFor(() => expect(store().workflow.revision).toBe(4));
    const storeCalls = fake.callLog().filter((c) => c.startsWith('StoreService.'));
    expect(storeCalls).toEqual(['StoreService.SetProject', 'StoreService.SetProject', 'StoreService.GetSnapshot']);
    expect(fake.callsTo('StoreService', 'SetProject')[1].args[0]).toMatchObject({ name: 'Talk, cut' });
    expect(store().projectDraft).toBeNull();
  });

  it('keep a job shown running that still runs', async () => {
    fake.answer(
      'StoreService',
      'GetSnapshot',
      snapshot(4, { workflow: workflow({ phase: 'working', jobID: 'job-a' }) }),
    );
    fake.emit(reconnectedEvent, null);
    await vi.waitFor(() => expect(store().workflow.revision).toBe(4));
    expect(store().job).toMatchObject({ status: 'running', progress: { message: 'transcribing' } });
  });

  it('read the own-revision snapshots again, each on its own', async () => {
    fake
      .fail('StoreService', 'GetSnapshot', 'bridge: connection closed')
      .answer('FFmpegSetupService', 'GetSnapshot', { revision: 6, phase: 'idle', status: { ready: true } })
      .answer('UpdaterService', 'GetSnapshot', { revision: 2, status: 'ready', ready: true, version: '1.4.0' })
      .answer('AuthService', 'GetSession', { username: 'ada', revision: 5 });
    fake.emit(reconnectedEvent, null);
    await vi.waitFor(() => expect(store().session).toMatchObject({ status: 'authenticated' }));
    expect(store().toolchain).toMatchObject({ revision: 6, status: { ready: true } });
    expect(store().update).toMatchObject({ status: 'ready', version: '1.4.0' });
    expect(store().job.status).toBe('running');
  });
});

describe('own-revision events', () => {
  it('apply sessions unless older, with their warning as an info notice', () => {
    fake.emit('auth:changed', { username: 'ada', revision: 3, warning: 'Could not save login securely' });
    fake.emit('auth:changed', { username: '', revision: 2 });
    expect(store().session).toMatchObject({ status: 'authenticated', session: { username: 'ada' } });
    expect(store().notices).toMatchObject([{ message: 'Could not save login securely', severity: 'info' }]);
    fake.emit('auth:changed', { username: '', revision: 3 });
    expect(store().session).toEqual({ status: 'anonymous', session: null });
  });

  it('say so when the service stops accepting the sign-in', () => {
    fake.emit('auth:changed', { username: 'ada', revision: 3 });
    fake.emit('auth:changed', { username: '', revision: 4 });
    expect(store().session).toEqual({ status: 'anonymous', session: null });
    expect(store().notices).toMatchObject([
      { message: 'Your sign-in has expired. Go Home and sign in again.', severity: 'error' },
    ]);
    // Being signed out already is no news.
    fake.emit('auth:changed', { username: '', revision: 5 });
    expect(store().notices).toHaveLength(1);
  });

  it('apply toolchain and update snapshots', () => {
    fake.emit('tool:ffmpeg', { revision: 2, phase: 'downloading', pct: 0.4 });
    fake.emit('update:changed', { revision: 5, status: 'ready', ready: true, version: '1.4.0' });
    expect(store().toolchain).toMatchObject({ phase: 'downloading', pct: 0.4 });
    expect(store().update).toMatchObject({ status: 'ready', version: '1.4.0' });
  });
});

describe('event bridge', () => {
  it('reports a failing handler once and goes on with later events', () => {
    const unsubscribe = useAppStore.subscribe((s, prev) => {
      if (s.project !== prev.project) throw new Error('view broke');
    });
    try {
      fake.emit('project:updated', { revision: 1, data: project() });
      expect(store().notices.map((n) => n.message)).toEqual(['Event handling failed (project:updated)']);
      fake.emit('script:updated', { revision: 2, data: { language: 'nb' } });
      expect(store().script?.language).toBe('nb');
    } finally {
      unsubscribe();
    }
  });

  it('starts once and can start again after unsubscribing', () => {
    const first = startEventBridge();
    expect(startEventBridge()).toBe(first);
    expect(fake.listenerCount('job:done')).toBe(1);
    first();
    expect(fake.listenerCount('job:done')).toBe(0);
    startEventBridge();
    expect(fake.listenerCount('job:done')).toBe(1);
  });
});
