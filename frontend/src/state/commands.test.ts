import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { clip, project, snapshot } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { t } from '@/i18n/i18n';
import {
  acknowledgePresentation,
  applySession,
  cancelCurrentJob,
  refreshProjectFolder,
  startPipeline,
  startRenderClip,
  startStage,
} from './commands';
import { editClipDraft, patchProject } from './save-queue';
import { useAppStore } from './store';

const store = () => useAppStore.getState();
const messages = () => store().notices.map((n) => n.message);
let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  fake.answer('StoreService', 'GetSnapshot', snapshot(4, { workflow: { ...snapshot(4).workflow, phase: 'working' } }));
  store().setProject(project());
});

describe('pipeline commands', () => {
  it('write pending edits first, then call, then read the state back', async () => {
    fake.answer('StoreService', 'SetProject').answer('StoreService', 'StartPipeline', '0123456789abcdef01234567');
    patchProject({ name: 'Talk' });
    await expect(startPipeline()).resolves.toBe('0123456789abcdef01234567');
    expect(fake.callLog()).toEqual([
      'StoreService.SetProject',
      'StoreService.StartPipeline',
      'StoreService.GetSnapshot',
    ]);
    expect(store().workflow.phase).toBe('working');
  });

  it.each([
    ['a stage', () => startStage('splitting'), 'StartStage', ['splitting']],
    ['one clip', () => startRenderClip(3), 'StartRenderClip', [3]],
  ])('start %s with its argument', async (_, run, method, args) => {
    fake.answer('StoreService', method);
    await run();
    expect(fake.callsTo('StoreService', method)[0].args).toEqual(args);
  });

  it('show a failure in the user language and leave the store as it was', async () => {
    fake.fail('StoreService', 'StartPipeline', 'Login required');
    const before = store().workflow;
    await expect(startPipeline()).rejects.toThrow('Login required');
    expect(messages()).toEqual(['Login required']);
    expect(store().workflow).toBe(before);
    expect(fake.callsTo('StoreService', 'GetSnapshot')).toEqual([]);
  });

  it('send nothing while an edit cannot be written', async () => {
    store().setClips([clip(0)]);
    editClipDraft(0, { start: '1:75', end: '00:00:30', cues: [], error: null, dirty: true });
    await expect(startStage('rendering')).rejects.toThrow('Minutes and seconds must be below 60.');
    expect(fake.callsTo('StoreService', 'StartStage')).toEqual([]);
    expect(messages()).toEqual(['Minutes and seconds must be below 60.']);
  });
});

describe('cancelCurrentJob', () => {
  it('cancels and reads the state back', async () => {
    fake.answer('StoreService', 'CancelJob');
    await cancelCurrentJob();
    expect(fake.callLog()).toEqual(['StoreService.CancelJob', 'StoreService.GetSnapshot']);
  });

  it('tells the user when cancelling fails, without failing the caller', async () => {
    fake.fail('StoreService', 'CancelJob', 'store: no job is running');
    await expect(cancelCurrentJob()).resolves.toBeUndefined();
    expect(messages()).toEqual(['Could not cancel the operation.']);
  });
});

describe('acknowledgePresentation', () => {
  it('advances the run it names and shows a refusal', async () => {
    fake.fail('StoreService', 'AdvancePipeline', 'Server unavailable');
    await acknowledgePresentation('run-1', 'job-1');
    expect(fake.callsTo('StoreService', 'AdvancePipeline')[0].args).toEqual(['run-1', 'job-1']);
    expect(messages()).toEqual(['Server unavailable']);
  });
});

describe('applySession', () => {
  it('accepts revision 0 first and ignores older infos after that', () => {
    applySession({ username: 'ada', expiresAt: '', revision: 0, warning: '' });
    expect(store().session.status).toBe('authenticated');
    applySession({ username: 'bob', expiresAt: '', revision: 2, warning: '' });
    applySession({ username: '', expiresAt: '', revision: 1, warning: '' });
    expect(store().session.session?.username).toBe('bob');
    expect(store().revisions.auth).toBe(2);
  });

  it('shows a session warning once when the same revision arrives again', () => {
    const info = { username: 'ada', expiresAt: '', revision: 3, warning: 'Could not save login securely' };
    applySession(info);
    applySession(info);
    expect(messages()).toEqual(['Could not save login securely']);
    applySession({ ...info, revision: 4 });
    expect(messages()).toEqual(['Could not save login securely', 'Could not save login securely']);
  });

  it('tells the keyring warning in the user’s words, the back end’s text as its details', () => {
    const warning = 'Could not save login securely; restart will require sign-in';
    applySession({ username: 'ada', expiresAt: '', revision: 3, warning });
    expect(store().notices).toMatchObject([
      { message: t('errors.loginNotKept'), details: warning, severity: 'info', scope: 'app' },
    ]);
  });
});

describe('refreshProjectFolder', () => {
  const folder = { path: '/home/me/Zelmar', source: 'saved', usable: true, error: '' };

  it('reads the folder, or lets the user choose one', async () => {
    fake.answer('SystemService', 'GetProjectFolder', folder);
    fake.answer('SystemService', 'SelectProjectFolder', { ...folder, path: '/media/projects' });
    await refreshProjectFolder();
    expect(store().projectPreferences).toEqual({ snapshot: folder, busy: false });
    await refreshProjectFolder(true);
    expect(store().projectPreferences.snapshot?.path).toBe('/media/projects');
  });

  it('keeps what was known and shows why when the request fails', async () => {
    fake.answer('SystemService', 'GetProjectFolder', folder);
    await refreshProjectFolder();
    fake.fail('SystemService', 'SelectProjectFolder', 'Server unavailable');
    await refreshProjectFolder(true);
    expect(store().projectPreferences).toEqual({ snapshot: { ...folder, error: 'Server unavailable' }, busy: false });
  });

  it('starts from an empty snapshot when nothing was known', async () => {
    fake.fail('SystemService', 'GetProjectFolder', 'system: no dialog');
    await refreshProjectFolder();
    expect(store().projectPreferences.snapshot).toEqual({
      path: '',
      source: '',
      usable: false,
      error: 'system: no dialog',
    });
  });

  it('asks once at a time, and never chooses during a project switch', async () => {
    fake.hold('SystemService', 'GetProjectFolder').answer('SystemService', 'SelectProjectFolder', folder);
    const first = refreshProjectFolder();
    expect(store().projectPreferences.busy).toBe(true);
    await refreshProjectFolder();
    await vi.waitFor(() => expect(fake.heldCalls('SystemService', 'GetProjectFolder')).toHaveLength(1));
    fake.heldCalls('SystemService', 'GetProjectFolder')[0].resolve(folder);
    await first;
    store().setProjectSwitching(true);
    await refreshProjectFolder(true);
    expect(fake.callLog()).toEqual(['SystemService.GetProjectFolder']);
  });
});
