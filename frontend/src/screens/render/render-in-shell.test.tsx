import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { Clip } from '@/bridge/records';
import { clip, healthyBackEnd, snapshot } from '@/test/fixtures';
import { renderApp } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';

let fake: FakeBridge;

const output = (index: number, version: number): Partial<Clip> => ({
  status: 'done',
  needsRender: false,
  outputPath: `/out/rendered/clip_00${index}.mp4`,
  outputVersion: version,
});
const reached = { reached: true, hasResult: true, stale: false };

beforeEach(() => {
  fake = healthyBackEnd(installFakeBridge())
    .answer('AppService', 'LoadLastProject', true)
    .answer(
      'StoreService',
      'GetSnapshot',
      snapshot(3, {
        clips: [clip(0, output(0, 1)), clip(1)],
        workflow: { ...snapshot(3).workflow, splitting: reached, rendering: reached },
      }),
    )
    .handle('SystemService', 'MediaURL', ([path]) => `/media/export/${String(path).split('/').pop()}`);
});

const card = (number: number) => screen.getByRole('article', { name: `Clip ${number}` });

describe('render screen in the project shell', () => {
  it('follows a single clip render on its card, without the veil, up to the new export', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'StartRenderClip');
    await renderApp('/render');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Made to be shared.');
    const first = await within(card(1)).findByLabelText('Clip player');
    expect(first).toHaveAttribute('src', '/media/export/clip_000.mp4?v=1');

    await user.click(screen.getByRole('button', { name: 'Render clip clip 2' }));
    await vi.waitFor(() => expect(fake.callsTo('StoreService', 'StartRenderClip')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'StartRenderClip')[0].args).toEqual([1]);

    const idle = { ...snapshot(0).workflow, splitting: reached, rendering: reached };
    const running = { ...idle, phase: 'working', mode: 'manual', stage: 'rendering', clipIndex: 1, jobID: 'job1' };
    act(() => {
      fake.emit('workflow:updated', { revision: 4, data: { ...running, revision: 4 } });
      fake.emit('clips:updated', { revision: 5, data: [clip(0, output(0, 1)), clip(1, { status: 'rendering' })] });
      fake.emit('job:progress', { jobID: 'job1', stage: 'rendering', clipIndex: 1, clipPct: 0.5, pct: 0.5 });
    });
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(within(card(2)).getByText('Rendering')).toBeInTheDocument();
    expect(within(card(2)).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '50');
    expect(screen.getByRole('button', { name: 'Re-render clip 1' })).toBeDisabled();
    expect(within(card(1)).getByLabelText('Clip player')).toBeInTheDocument();

    act(() => {
      fake.emit('clips:updated', { revision: 6, data: [clip(0, output(0, 1)), clip(1, output(1, 1))] });
      fake.emit('workflow:updated', { revision: 7, data: { ...idle, revision: 7 } });
    });
    const second = await within(card(2)).findByLabelText('Clip player');
    expect(second).toHaveAttribute('src', '/media/export/clip_001.mp4?v=1');
    expect(screen.getByText('2 of 2 clips ready')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Re-render clip 2' })).toBeEnabled();
  });

  it('lies beneath the veil while every clip renders', async () => {
    await renderApp('/render');
    const allClips = { phase: 'working', mode: 'manual', stage: 'rendering', clipIndex: -1, jobID: 'job2' };
    act(() => fake.emit('workflow:updated', { revision: 4, data: { ...snapshot(4).workflow, ...allClips } }));
    expect(screen.getByRole('dialog', { name: 'Rendering your clips…' })).toBeInTheDocument();
    expect(screen.getByRole('main', { hidden: true })).toHaveAttribute('inert');
  });

  it('closes the project from its closing section', async () => {
    const user = userEvent.setup();
    await renderApp('/render');
    fake
      .answer('StoreService', 'Reset')
      .answer('StoreService', 'GetSnapshot', { hasProject: false, workflow: { ...snapshot(9).workflow } });
    const next = screen.getByRole('region', { name: 'Start another project' });
    await user.click(within(next).getByRole('button', { name: 'Back to Home' }));
    await vi.waitFor(() =>
      expect(screen.queryByRole('heading', { name: 'Made to be shared.' })).not.toBeInTheDocument(),
    );
    expect(fake.callsTo('StoreService', 'Reset')).toHaveLength(1);
  });
});
