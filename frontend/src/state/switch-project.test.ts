import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { editClipDraft } from '@/state/save-queue';
import { useAppStore } from '@/state/store';
import { clip, project, snapshot, started, workflow } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { switchProject } from './switch-project';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  useAppStore.setState(started({ project: project() }));
});

describe('switchProject', () => {
  it('does nothing while the action is gated', async () => {
    useAppStore.setState({ workflow: workflow({ phase: 'working', mode: 'manual' }) });
    const body = vi.fn(async () => '/select');
    expect(await switchProject('new', body)).toBeNull();
    expect(body).not.toHaveBeenCalled();
    expect(fake.calls).toHaveLength(0);
  });

  it('writes pending edits first and holds the switch flag for the length of the body', async () => {
    useAppStore.setState({ clips: [clip(0)] });
    fake.answer('StoreService', 'UpdateClipContent').answer('StoreService', 'GetSnapshot', snapshot(2));
    editClipDraft(0, { start: '00:00:01.000', end: '00:00:20.000', cues: [], error: null, dirty: true });
    const seen: boolean[] = [];
    const path = await switchProject('open', async () => {
      seen.push(useAppStore.getState().projectSwitching);
      return '/render';
    });
    expect(path).toBe('/render');
    expect(seen).toEqual([true]);
    expect(fake.callLog()[0]).toBe('StoreService.UpdateClipContent');
    expect(useAppStore.getState().projectSwitching).toBe(false);
  });

  it('stops when a job started while the edits were written', async () => {
    useAppStore.setState({ clips: [clip(0)] });
    fake.handle('StoreService', 'UpdateClipContent', () => {
      useAppStore.getState().setWorkflow(workflow({ phase: 'working', mode: 'automatic' }));
    });
    fake.answer(
      'StoreService',
      'GetSnapshot',
      snapshot(2, { workflow: workflow({ phase: 'working', mode: 'automatic' }) }),
    );
    editClipDraft(0, { start: '00:00:01.000', end: '00:00:20.000', cues: [], error: null, dirty: true });
    const body = vi.fn(async () => '/select');
    expect(await switchProject('home', body)).toBeNull();
    expect(body).not.toHaveBeenCalled();
    expect(useAppStore.getState().projectSwitching).toBe(false);
  });

  it('runs nothing more when the pending edits cannot be written', async () => {
    fake.fail('StoreService', 'SetProject', 'disk full');
    useAppStore.getState().setProjectDraft(project({ name: 'Renamed' }));
    const body = vi.fn(async () => '/select');
    await expect(switchProject('home', body)).rejects.toThrow('disk full');
    expect(body).not.toHaveBeenCalled();
    expect(useAppStore.getState().notices.map((n) => n.message)).toEqual(['Could not save the project.', 'disk full']);
    expect(useAppStore.getState().projectSwitching).toBe(false);
  });

  it('reports a failed body, keeps the project and clears the flag', async () => {
    fake.fail('StoreService', 'NewProject', 'folder vanished');
    await expect(switchProject('new')).rejects.toThrow('folder vanished');
    expect(useAppStore.getState().notices.map((n) => n.message)).toEqual(['folder vanished']);
    expect(useAppStore.getState().project?.name).toBe('Interview');
    expect(useAppStore.getState().projectSwitching).toBe(false);
  });

  it('lands an opened project on its deepest reachable screen and starts a fresh interface state', async () => {
    useAppStore.getState().setScrollPosition('/split', 300);
    const reached = { reached: true, hasResult: true, stale: false };
    fake
      .answer('SystemService', 'OpenProjectFile', '/p/b.json')
      .answer('StoreService', 'OpenProject')
      .answer(
        'StoreService',
        'GetSnapshot',
        snapshot(3, { workflow: workflow({ extraction: reached, splitting: reached }) }),
      );
    expect(await switchProject('open')).toBe('/split');
    expect(useAppStore.getState().scrollPositions).toEqual({});
    expect(useAppStore.getState().projectUIEpoch).toBe(1);
  });
});
