import { act, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { clip, healthyBackEnd, snapshot } from '@/test/fixtures';
import { renderApp, renderAppStarting } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

let fake: FakeBridge;

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge());
});

const reached = { reached: true, hasResult: true, stale: false };

// The back end restores a project whose workflow got this far.
function withProject(overrides: Parameters<typeof snapshot>[1] = {}) {
  fake.answer('AppService', 'LoadLastProject', true).answer('StoreService', 'GetSnapshot', snapshot(4, overrides));
}

async function currentStep(): Promise<string> {
  const nav = await screen.findByRole('navigation', { name: 'Project steps' });
  const current = within(nav)
    .getAllByRole('button')
    .find((b) => b.getAttribute('aria-current') === 'page');
  return current?.textContent ?? '';
}

async function onSetupScreen() {
  expect(await screen.findByRole('heading', { level: 1, name: 'Welcome to Zelmar v1.3.0' })).toBeInTheDocument();
}

describe('routes', () => {
  it('shows the loading view while the toolchain is still being checked', async () => {
    fake.answer('FFmpegSetupService', 'GetSnapshot', { revision: 1, phase: 'checking', status: { ready: false } });
    await renderApp('/');
    expect(screen.getByRole('status')).toHaveTextContent('Starting Zelmar…');
    act(() =>
      fake.emit('tool:ffmpeg', {
        revision: 2,
        phase: 'ready',
        status: { ready: true, version: '7.1', source: 'path' },
      }),
    );
    await onSetupScreen();
  });

  it('keeps project screens behind the loading view until start-up ends', () => {
    fake.hold('AuthService', 'RestoreSession');
    renderAppStarting('/select');
    expect(screen.getByRole('status')).toHaveTextContent('Starting Zelmar…');
    expect(screen.queryByRole('navigation')).not.toBeInTheDocument();
  });

  it.each([
    ['/', 'no project'],
    ['/select', 'no project'],
    ['/login', 'the old sign-in path'],
  ])('sends %s to the setup screen with %s', async (path) => {
    await renderApp(path);
    await onSetupScreen();
  });

  it('sends an unknown path through / to the deepest reachable screen', async () => {
    withProject({ clips: [clip(0)], workflow: { ...snapshot(4).workflow, extraction: reached, splitting: reached } });
    await renderApp('/nowhere');
    expect(await currentStep()).toBe('Split');
  });

  it.each([
    ['with a rendered clip', [clip(0, { outputPath: '/out/clip-0.mp4', status: 'done' })], 'Render'],
    ['without anything rendered', [clip(0)], 'Select'],
  ])('leads /done %s to the right screen', async (_, clips, step) => {
    withProject({ clips });
    await renderApp('/done');
    expect(await currentStep()).toBe(step);
  });

  it('guards a screen that is not reachable yet', async () => {
    withProject();
    await renderApp('/split');
    expect(await currentStep()).toBe('Select');
  });

  it('sends every project screen Home when the sign-in is lost', async () => {
    withProject();
    await renderApp('/select');
    expect(await currentStep()).toBe('Select');
    act(() => fake.emit('auth:changed', { username: '', revision: 9 }));
    await onSetupScreen();
    expect(screen.getByRole('form', { name: 'Sign in' })).toBeInTheDocument();
  });

  it('sends every project screen Home while FFmpeg is reinstalled', async () => {
    withProject();
    await renderApp('/select');
    await currentStep();
    act(() =>
      fake.emit('tool:ffmpeg', {
        revision: 9,
        phase: 'downloading',
        pct: 0.1,
        status: { ready: true, version: '7.1', source: 'managed' },
      }),
    );
    await onSetupScreen();
    expect(screen.getByRole('progressbar', { name: 'Downloading FFmpeg' })).toHaveAttribute('aria-valuenow', '10');
  });
});
