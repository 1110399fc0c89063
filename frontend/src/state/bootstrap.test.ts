import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { healthyBackEnd, project, snapshot } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { keyringPatienceMs, startBootstrap } from './bootstrap';
import { useAppStore } from './store';

const store = () => useAppStore.getState();
const messages = () => store().notices.map((n) => [n.severity, n.message]);
let fake: FakeBridge;

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge());
});

describe('start-up', () => {
  it('fills the store and ends done', async () => {
    window.sessionStorage.setItem('zelmar.session.token', 'stale');
    fake.answer('StoreService', 'GetSnapshot', snapshot(6, { project: project({ name: 'Restored' }) }));
    await startBootstrap();
    const s = store();
    expect(s.bootstrap).toBe('done');
    expect(s.platform).toBe('linux');
    expect(s.toolchain?.status.ready).toBe(true);
    expect(s.project?.name).toBe('Restored');
    expect(s.session.status).toBe('authenticated');
    expect(s.update.currentVersion).toBe('1.3.0');
    expect(s.translateTargets).toEqual([{ code: 'de', name: 'German', label: 'Deutsch' }]);
    expect(s.projectPreferences.snapshot?.usable).toBe(true);
    expect(s.notices).toEqual([]);
    expect(window.sessionStorage.getItem('zelmar.session.token')).toBeNull();
  });

  it('listens to events before reading anything, and waits for each step in turn', async () => {
    let listeningAtFirstCall = false;
    fake.handle('UpdaterService', 'GetSnapshot', () => {
      listeningAtFirstCall = fake.listenerCount('workflow:updated') === 1;
      return { revision: 1, status: 'idle' };
    });
    await startBootstrap();
    expect(listeningAtFirstCall).toBe(true);
    const waited = fake.callLog().filter((c) => !/Updater|GetProjectFolder|TranslateTargets/.test(c));
    expect(waited).toEqual([
      'SystemService.Platform',
      'FFmpegSetupService.GetSnapshot',
      'AppService.LoadLastProject',
      'StoreService.GetSnapshot',
      'AuthService.RestoreSession',
    ]);
  });

  it('runs once per document', async () => {
    const first = startBootstrap();
    expect(startBootstrap()).toBe(first);
    await first;
    expect(fake.callsTo('AppService', 'LoadLastProject')).toHaveLength(1);
  });

  it('degrades every read that fails and still ends done', async () => {
    for (const [service, method] of [
      ['UpdaterService', 'GetSnapshot'],
      ['SystemService', 'TranslateTargets'],
      ['SystemService', 'Platform'],
      ['FFmpegSetupService', 'GetSnapshot'],
      ['AppService', 'LoadLastProject'],
    ]) {
      fake.fail(service, method, `${service}: down`);
    }
    await startBootstrap();
    const s = store();
    expect(s.bootstrap).toBe('done');
    expect(s.platform).toBe('web');
    expect(s.update.status).toBe('disabled');
    expect(s.translateTargets).toEqual([]);
    expect(s.toolchain).toMatchObject({
      revision: 0,
      phase: 'idle',
      status: { ready: false, reason: 'status unavailable' },
    });
    expect(messages()).toEqual([['info', 'Could not restore the last project; starting fresh.']]);
  });

  it.each([['Windows'], ['web'], ['']])('treats the platform answer %j as web', async (answer) => {
    fake.answer('SystemService', 'Platform', answer);
    await startBootstrap();
    expect(store().platform).toBe('web');
  });

  it('stays quiet when the stored session needs a sign-in', async () => {
    fake.fail('AuthService', 'RestoreSession', '  Login required ');
    await startBootstrap();
    expect(store().session).toEqual({ status: 'anonymous', session: null });
    expect(store().notices).toEqual([]);
  });

  it('shows any other session failure', async () => {
    fake.fail('AuthService', 'RestoreSession', 'Server unavailable');
    await startBootstrap();
    expect(store().session.status).toBe('anonymous');
    expect(messages()).toEqual([['error', 'Server unavailable']]);
  });

  it('keeps a session that an event brought while restoring failed', async () => {
    fake.hold('AuthService', 'RestoreSession');
    const run = startBootstrap();
    await vi.waitFor(() => expect(fake.heldCalls('AuthService', 'RestoreSession')).toHaveLength(1));
    fake.emit('auth:changed', { username: 'ada', revision: 4 });
    fake.heldCalls('AuthService', 'RestoreSession')[0].reject('Login required');
    await run;
    expect(store().session.status).toBe('authenticated');
  });

  it('goes on signed out while the keyring keeps the saved sign-in waiting, and takes it when it comes', async () => {
    vi.useFakeTimers();
    try {
      fake.hold('AuthService', 'RestoreSession');
      const run = startBootstrap();
      await vi.waitFor(() => expect(fake.heldCalls('AuthService', 'RestoreSession')).toHaveLength(1));
      await vi.advanceTimersByTimeAsync(keyringPatienceMs);
      await run;
      expect(store().bootstrap).toBe('done');
      expect(store().session.status).toBe('anonymous');
      expect(store().keyringAsked).toBe(true);
      fake.heldCalls('AuthService', 'RestoreSession')[0].resolve({ username: 'ada', revision: 2 });
      await vi.waitFor(() => expect(store().session.status).toBe('authenticated'));
      expect(store().keyringAsked).toBe(false);
      expect(store().notices).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('stays quiet about a restore that a sign-in of the user overtook', async () => {
    vi.useFakeTimers();
    try {
      fake.hold('AuthService', 'RestoreSession');
      const run = startBootstrap();
      await vi.waitFor(() => expect(fake.heldCalls('AuthService', 'RestoreSession')).toHaveLength(1));
      await vi.advanceTimersByTimeAsync(keyringPatienceMs);
      await run;
      fake.emit('auth:changed', { username: 'ada', revision: 3 });
      fake.heldCalls('AuthService', 'RestoreSession')[0].reject('context canceled');
      await vi.waitFor(() => expect(store().keyringAsked).toBe(false));
      expect(store().session.status).toBe('authenticated');
      expect(store().notices).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('ends in error when the sequence itself breaks', async () => {
    vi.spyOn(store(), 'setPlatform').mockImplementation(() => {
      throw new Error('broken store');
    });
    await startBootstrap();
    expect(store().bootstrap).toBe('error');
  });
});
