import { describe, expect, it } from 'vitest';
import { clip, project, started, workflow } from '@/test/fixtures';
import { canReach, gatingReason, homeTarget, landingPath, type GatedAction } from './selectors';
import type { StoreData } from './store';

const downloading = { ...started().toolchain!, phase: 'downloading' };
const working = workflow({ phase: 'working' });

describe('gatingReason', () => {
  it.each<[string, Partial<StoreData>, GatedAction, string | null]>([
    ['a switch wins over everything', { projectSwitching: true, workflow: working }, 'resume', 'home.gating.switching'],
    ['a running workflow', { workflow: working }, 'home', 'home.gating.busy'],
    ['a presenting workflow', { workflow: workflow({ phase: 'presenting' }) }, 'open', 'home.gating.busy'],
    [
      'a running job record',
      { job: { status: 'running', progress: null, error: null, finishedStage: null } },
      'new',
      'home.gating.busy',
    ],
    [
      'a pipeline start',
      { selection: { mediaInfo: null, probing: false, unreadable: false, starting: true } },
      'open',
      'home.gating.busy',
    ],
    ['resume is not held back by work', { workflow: working }, 'resume', null],
    [
      'home needs nothing more',
      { bootstrap: 'loading', session: { status: 'anonymous', session: null } },
      'home',
      null,
    ],
    ['start-up still running', { bootstrap: 'loading' }, 'open', 'home.gating.bootstrap'],
    ['start-up that broke counts as done', { bootstrap: 'error' }, 'open', null],
    ['signed out', { session: { status: 'anonymous', session: null } }, 'resume', 'home.gating.signIn'],
    ['FFmpeg installing', { toolchain: downloading }, 'open', 'home.gating.tools'],
    ['no FFmpeg snapshot', { toolchain: null }, 'open', 'home.gating.tools'],
    ['folder being read', { projectPreferences: { snapshot: null, busy: true } }, 'new', 'home.gating.folderLoading'],
    ['no folder yet', { projectPreferences: { snapshot: null, busy: false } }, 'new', 'home.gating.folderLoading'],
    [
      'unusable folder',
      { projectPreferences: { snapshot: { path: '/p', source: 'saved', usable: false, error: 'x' }, busy: false } },
      'new',
      'home.gating.folder',
    ],
    [
      'open does not need the folder',
      { projectPreferences: { snapshot: { path: '/p', source: 'saved', usable: false, error: 'x' }, busy: false } },
      'open',
      null,
    ],
  ])('%s', (_, overrides, action, reason) => {
    expect(gatingReason(started(overrides), action)).toBe(reason);
  });

  it('can be evaluated as if no switch were running', () => {
    expect(gatingReason(started({ projectSwitching: true }), 'new', true)).toBeNull();
  });
});

describe('reachable screens', () => {
  it.each<[string, Partial<StoreData>, string]>([
    ['nothing yet', {}, '/select'],
    [
      'a script',
      {
        script: {
          segments: [{ id: 'a', startMs: 0, endMs: 1, text: 'hi' }],
          language: '',
          cleaned: false,
          warnings: [],
        },
      },
      '/extract',
    ],
    [
      'extraction reached',
      { workflow: workflow({ extraction: { reached: true, hasResult: false, stale: false } }) },
      '/extract',
    ],
    ['clips', { clips: [clip(0)] }, '/split'],
    ['a rendered clip', { clips: [clip(0, { outputPath: '/out/clip_001.mp4' })] }, '/render'],
    ['a failed clip', { clips: [clip(0, { status: 'failed' })] }, '/render'],
    [
      'rendering reached',
      { workflow: workflow({ rendering: { reached: true, hasResult: false, stale: false } }) },
      '/render',
    ],
  ])('with %s the landing path is %s', (_, overrides, path) => {
    expect(landingPath(started(overrides))).toBe(path);
  });

  it('always reaches Select', () => {
    expect(canReach(started(), 'select')).toBe(true);
  });
});

describe('homeTarget', () => {
  it.each<[string, Partial<StoreData>, string | null]>([
    ['a held project', { project: project(), clips: [clip(0)] }, '/split'],
    ['no project', {}, null],
    ['start-up running', { project: project(), bootstrap: 'loading' }, null],
    ['FFmpeg installing', { project: project(), toolchain: downloading }, null],
    ['signed out', { project: project(), session: { status: 'anonymous', session: null } }, null],
  ])('with %s is %s', (_, overrides, target) => {
    expect(homeTarget(started(overrides))).toBe(target);
  });
});
