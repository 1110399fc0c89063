import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { Clip, ClipCanvas, ProjectData, WorkflowState } from '@/bridge/records';
import { useAppStore } from '@/state/store';
import { clip, project, snapshot, workflow } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { RenderScreen } from './render-screen';

let fake: FakeBridge;

const basename = (path: unknown) => String(path).split('/').pop();

beforeEach(() => {
  fake = installFakeBridge().handle('SystemService', 'MediaURL', ([path]) => `/media/export/${basename(path)}`);
});

interface Setup {
  clips: Clip[];
  project?: ProjectData;
  workflow?: Partial<WorkflowState>;
}

function show({ clips, project: p = project(), workflow: w = {} }: Setup) {
  act(() => {
    const store = useAppStore.getState();
    store.setProject(p);
    store.setClips(clips);
    store.setWorkflow(workflow(w));
  });
  // Reading the state back after a command must not undo the setup.
  fake.answer('StoreService', 'GetSnapshot', snapshot(1, { project: p, clips, workflow: workflow(w) }));
  return render(
    <MemoryRouter initialEntries={['/render']}>
      <RenderScreen />
    </MemoryRouter>,
  );
}

const card = (number: number) => screen.getByRole('article', { name: `Clip ${number}` });
const button = (name: string) => screen.getByRole('button', { name });
const rendered = (index: number, overrides: Partial<Clip> = {}) =>
  clip(index, {
    status: 'done',
    needsRender: false,
    outputPath: `/out/rendered/clip_00${index}.mp4`,
    outputVersion: 1,
    ...overrides,
  });

describe('render screen', () => {
  it('shows the heading, the ready count, one card per clip in order and the way Home', () => {
    show({
      clips: [
        rendered(0),
        clip(1),
        rendered(2, { needsRender: true }),
        rendered(3),
        clip(4, { status: 'done', needsRender: false }),
        // Rendered again: its previous file plays, but it is not ready yet.
        rendered(5, { status: 'rendering' }),
      ],
    });
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Made to be shared.');
    expect(screen.getByText('04 / Render')).toBeInTheDocument();
    expect(screen.getByText('2 of 6 clips ready')).toBeInTheDocument();
    expect(screen.getByText('Changes are rendered from your latest saved edits')).toBeInTheDocument();
    expect(screen.getAllByRole('article').map((a) => within(a).getByRole('heading').textContent)).toEqual([
      'Clip 1',
      'Clip 2',
      'Clip 3',
      'Clip 4',
      'Clip 5',
      'Clip 6',
    ]);

    const next = screen.getByRole('region', { name: 'Start another project' });
    expect(within(next).getByRole('heading', { name: 'Ready for your next story?' })).toBeInTheDocument();
    expect(within(next).getByText(/Return Home to open or create a project/)).toBeInTheDocument();
    expect(within(next).getByRole('button', { name: 'Back to Home' })).toBeEnabled();
  });

  const staleSplit = { splitting: { reached: true, hasResult: true, stale: true } };
  const clipRendering = { phase: 'working', mode: 'manual', stage: 'rendering', clipIndex: 0 };
  const presenting = { phase: 'presenting', mode: 'automatic', stage: 'splitting' };
  it.each<{ name: string; setup: Partial<Setup>; open: boolean; all: boolean; cards: boolean; stale: boolean }>([
    { name: 'idle', setup: {}, open: true, all: true, cards: true, stale: false },
    { name: 'splitting stale', setup: { workflow: staleSplit }, open: true, all: false, cards: false, stale: true },
    {
      name: 'a clip rendering',
      setup: { workflow: clipRendering },
      open: false,
      all: false,
      cards: false,
      stale: false,
    },
    {
      name: 'a stage presenting',
      setup: { workflow: presenting },
      open: false,
      all: false,
      cards: false,
      stale: false,
    },
    {
      name: 'no output folder',
      setup: { project: project({ outputDir: '' }) },
      open: false,
      all: true,
      cards: true,
      stale: false,
    },
  ])('offers its actions as fits: $name', ({ setup, open, all, cards, stale }) => {
    show({ clips: [clip(0), rendered(1)], ...setup });
    expect(button('Open output folder')).toHaveProperty('disabled', !open);
    expect(button('Render all')).toHaveProperty('disabled', !all);
    expect(button('Render clip clip 1')).toHaveProperty('disabled', !cards);
    expect(button('Re-render clip 2')).toHaveProperty('disabled', !cards);
    const staleLine = screen.queryByText(/^Recalculate clips in Split before rendering/);
    expect(staleLine !== null).toBe(stale);
  });

  it('has nothing to render all without clips', () => {
    show({ clips: [] });
    expect(button('Render all')).toBeDisabled();
    expect(screen.getByText('0 of 0 clips ready')).toBeInTheDocument();
  });

  it('renders all through the rendering stage and reads the state back', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'StartStage');
    show({ clips: [clip(0)] });
    await user.click(button('Render all'));
    await vi.waitFor(() => expect(fake.callLog()).toEqual(['StoreService.StartStage', 'StoreService.GetSnapshot']));
    expect(fake.callsTo('StoreService', 'StartStage')[0].args).toEqual(['rendering']);
    expect(console.info).toHaveBeenCalledWith('[zelmar] stage: rendering');
  });

  it('tells by notice when Render all is refused', async () => {
    const user = userEvent.setup();
    fake.fail('StoreService', 'StartStage', 'store: a job is already running');
    show({ clips: [clip(0)] });
    await user.click(button('Render all'));
    await vi.waitFor(() =>
      expect(useAppStore.getState().notices.map((n) => [n.message, n.severity])).toEqual([
        ['Zelmar is still working on the current step. Wait for it to finish, or cancel it.', 'error'],
      ]),
    );
  });

  it('reveals the output folder, and tells by notice when it cannot', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'RevealInFinder');
    show({ clips: [], project: project({ outputDir: '/home/me/clips' }) });
    await user.click(button('Open output folder'));
    await vi.waitFor(() => expect(fake.callsTo('SystemService', 'RevealInFinder')).toHaveLength(1));
    expect(fake.callsTo('SystemService', 'RevealInFinder')[0].args).toEqual(['/home/me/clips']);
    expect(useAppStore.getState().notices).toEqual([]);

    fake.fail('SystemService', 'RevealInFinder', 'system: no file manager answered');
    await user.click(button('Open output folder'));
    await vi.waitFor(() =>
      expect(useAppStore.getState().notices.map((n) => [n.message, n.severity])).toEqual([
        ['system: no file manager answered', 'error'],
      ]),
    );
  });

  it('shows the stage notice of a failed rendering run', () => {
    show({ clips: [clip(0)], workflow: { stage: 'rendering', phase: 'error', error: 'render: clip 1 failed' } });
    expect(screen.getByRole('alert')).toHaveTextContent('render: clip 1 failed');
    expect(button('Retry')).toBeEnabled();
  });
});

describe('clip card', () => {
  const out = '/out/a.mp4';
  it.each<{ clip: Partial<Clip>; chip: string; tone: string; action: string }>([
    { clip: { status: 'pending', needsRender: true }, chip: 'Needs render', tone: 'changed', action: 'Render clip' },
    {
      clip: { status: 'done', needsRender: false, outputPath: out },
      chip: 'Ready',
      tone: 'ready',
      action: 'Re-render',
    },
    {
      clip: { status: 'done', needsRender: true, outputPath: out },
      chip: 'Needs render',
      tone: 'changed',
      action: 'Re-render',
    },
    { clip: { status: 'rendering', needsRender: true }, chip: 'Rendering', tone: 'active', action: 'Render clip' },
    { clip: { status: 'failed', needsRender: true }, chip: 'Failed', tone: 'changed', action: 'Retry' },
    { clip: { status: 'failed', needsRender: false, outputPath: out }, chip: 'Failed', tone: 'ready', action: 'Retry' },
    {
      clip: { status: 'failed', needsRender: false, outputPath: out, error: 'renderer: clip 0: context canceled' },
      chip: 'Stopped',
      tone: 'changed',
      action: 'Render again',
    },
  ])('shows $chip and offers $action for $clip', ({ clip: overrides, chip, tone, action }) => {
    show({ clips: [clip(0, overrides)] });
    const chipEl = within(card(1)).getByText(chip);
    expect(chipEl).toHaveClass(`clip-card-chip-${tone}`);
    expect(within(card(1)).getByRole('button', { name: `${action} clip 1` })).toHaveTextContent(action);
  });

  it('gives the range and the length in short form', () => {
    show({ clips: [clip(0, { startMs: 5_000, endMs: 35_400 })] });
    expect(within(card(1)).getByText(/–/)).toHaveTextContent('0:05–0:35 · 0:30');
  });

  it('shows a placeholder until there is a rendered file, then plays it', async () => {
    show({ clips: [clip(0), rendered(1, { outputVersion: 3 })] });
    expect(within(card(1)).getByText('Ready for the screen.')).toBeInTheDocument();
    expect(within(card(1)).getByText('Your rendered clip appears here.')).toBeInTheDocument();
    expect(within(card(1)).queryByLabelText('Clip player')).not.toBeInTheDocument();
    const player = await within(card(2)).findByLabelText('Clip player');
    expect(player).toHaveAttribute('src', '/media/export/clip_001.mp4?v=3');
  });

  it('shows a failure with the older export said to be preserved', async () => {
    show({
      clips: [
        rendered(0, { status: 'failed', needsRender: true, error: 'render: ffmpeg exited with status 1' }),
        clip(1, { status: 'failed', error: 'render: no space left' }),
      ],
    });
    expect(within(card(1)).getByText('Failed')).toBeInTheDocument();
    expect(within(card(1)).getByRole('button', { name: 'Retry clip 1' })).toBeEnabled();
    expect(within(card(1)).getByRole('alert')).toHaveTextContent(
      /^render: ffmpeg exited with status 1 Your previous export is preserved\.$/,
    );
    expect(await within(card(1)).findByLabelText('Clip player')).toBeInTheDocument();
    expect(within(card(2)).getByRole('alert')).toHaveTextContent(/^render: no space left$/);
  });

  it('shows a render the closing application stopped as stopped, and counts alike', async () => {
    const stopped = 'renderer: clip 1: context canceled';
    show({
      clips: [
        rendered(0),
        rendered(1, { status: 'failed', error: stopped }),
        clip(2, { status: 'failed', error: 'renderer: clip 2: context canceled' }),
        rendered(3, { status: 'failed', error: 'renderer: clip 3: ffmpeg render failed (exit 1)' }),
      ],
    });
    // Only the clip whose card says Ready is counted ready.
    expect(screen.getByText('1 of 4 clips ready')).toBeInTheDocument();
    expect(within(card(2)).getByText('Stopped')).toBeInTheDocument();
    expect(within(card(2)).queryByRole('alert')).not.toBeInTheDocument();
    expect(
      within(card(2)).getByText('Rendering stopped before this clip was finished. Your previous export is preserved.'),
    ).toBeInTheDocument();
    expect(within(card(3)).getByRole('button', { name: 'Render again clip 3' })).toBeEnabled();
    expect(within(card(3)).getByText('Rendering stopped before this clip was finished.')).toBeInTheDocument();
    expect(screen.queryByText(/context canceled/)).not.toBeInTheDocument();
    expect(within(card(4)).getByText('Failed')).toBeInTheDocument();
  });

  it('tells a render failure in the user’s words, the renderer’s text under Details', () => {
    const text = 'renderer: clip 0: ffmpeg render failed (exit 1): /out/clip_001.mp4: No space left on device';
    show({ clips: [clip(0, { status: 'failed', error: text })] });
    const alert = within(card(1)).getByRole('alert');
    expect(within(alert).getByText('The disk is full. Free some space and try again.')).toBeInTheDocument();
    expect(within(alert).getByText('Details')).toBeInTheDocument();
    expect(within(alert).getByText(text)).not.toBeVisible();
  });

  it('renders just its clip', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'StartRenderClip');
    show({ clips: [clip(0), clip(1), rendered(2)] });
    await user.click(button('Re-render clip 3'));
    await vi.waitFor(() => expect(fake.callsTo('StoreService', 'GetSnapshot')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'StartRenderClip').map((c) => c.args)).toEqual([[2]]);
    expect(console.info).toHaveBeenCalledWith('[zelmar] render: clip 2');
  });

  it('tells by notice when a clip render is refused', async () => {
    const user = userEvent.setup();
    fake.fail('StoreService', 'StartRenderClip', 'store: clip not found');
    show({ clips: [clip(0)] });
    await user.click(button('Render clip clip 1'));
    await vi.waitFor(() =>
      expect(useAppStore.getState().notices.map((n) => n.message)).toEqual(['store: clip not found']),
    );
  });

  it('shows each rendering clip its own progress, and cancels', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'CancelJob');
    show({
      clips: [
        clip(0, { status: 'rendering' }),
        clip(1, { status: 'rendering' }),
        clip(2),
        clip(3, { status: 'rendering' }),
      ],
      workflow: { phase: 'working', mode: 'manual', stage: 'rendering', clipIndex: 1, jobID: 'j1' },
    });
    // Clips render side by side; each report names one of them.
    const report = (clipIndex: number, clipPct: number, jobID = 'j1') =>
      act(() =>
        useAppStore
          .getState()
          .jobProgress({ jobID, runID: '', stage: 'rendering', pct: 0.2, clipPct, clipIndex, message: '' }),
      );
    report(1, 0.42);
    report(0, 0.3);
    report(3, 0.1);
    const bar = (n: number) => within(card(n)).getByRole('progressbar');
    expect(bar(1)).toHaveAttribute('aria-valuenow', '30');
    expect(bar(2)).toHaveAttribute('aria-valuenow', '42');
    expect(bar(4)).toHaveAttribute('aria-valuenow', '10');
    expect(within(card(3)).queryByRole('progressbar')).not.toBeInTheDocument();
    expect(within(card(3)).queryByRole('button', { name: 'Cancel' })).not.toBeInTheDocument();
    // A report carries every clip rendering beside the one it is about: a
    // card whose own reports the back end's throttle dropped still moves.
    act(() =>
      useAppStore.getState().jobProgress({
        jobID: 'j1',
        runID: '',
        stage: 'rendering',
        pct: 0.3,
        clipPct: 0.5,
        clipIndex: 1,
        message: '',
        clips: [
          { clipIndex: 0, clipPct: 0.6 },
          { clipIndex: 1, clipPct: 0.5 },
          { clipIndex: 3, clipPct: 0.35 },
        ],
      }),
    );
    expect(bar(1)).toHaveAttribute('aria-valuenow', '60');
    expect(bar(2)).toHaveAttribute('aria-valuenow', '50');
    expect(bar(4)).toHaveAttribute('aria-valuenow', '35');
    // A new job starts every clip afresh.
    report(3, 0.05, 'j2');
    expect(bar(2)).toHaveAttribute('aria-valuenow', '0');
    expect(bar(4)).toHaveAttribute('aria-valuenow', '5');

    await user.click(within(card(2)).getByRole('button', { name: 'Cancel' }));
    await vi.waitFor(() => expect(fake.callLog()).toEqual(['StoreService.CancelJob', 'StoreService.GetSnapshot']));
  });

  it('keeps a clip that cannot be played from affecting the others', async () => {
    fake.handle('SystemService', 'MediaURL', ([path]) =>
      path === '/out/rendered/clip_000.mp4' ? '' : '/media/export/b.mp4',
    );
    show({ clips: [rendered(0), rendered(1)] });
    expect(await within(card(1)).findByRole('alert')).toHaveTextContent('Clip is not available for playback.');
    expect(await within(card(2)).findByLabelText('Clip player')).toHaveAttribute('src', '/media/export/b.mp4?v=1');
    expect(within(card(2)).queryByRole('alert')).not.toBeInTheDocument();
  });
});

describe('clip card with extra canvases', () => {
  const canvas = (width: number, height: number, overrides: Partial<ClipCanvas> = {}): ClipCanvas => ({
    width,
    height,
    outputPath: `/out/rendered/${width}x${height}/clip_000.mp4`,
    outputVersion: 2,
    renderedFingerprint: 'f',
    needsRender: false,
    ...overrides,
  });
  const canvases = (n: number) => within(card(n)).getByRole('group', { name: `Canvases of clip ${n}` });
  const player = (n: number) => within(card(n)).findByLabelText('Clip player');

  it('shows each canvas of the clip and plays the one chosen', async () => {
    const user = userEvent.setup();
    fake.handle('SystemService', 'MediaURL', ([path]) => `/media/export${String(path).slice('/out'.length)}`);
    show({
      clips: [
        rendered(0, {
          canvases: [canvas(1, 1), canvas(16, 9, { outputPath: '', outputVersion: 0, needsRender: true })],
          needsRender: true,
          mainNeedsRender: false,
        }),
      ],
    });
    const tabs = within(canvases(1)).getAllByRole('button');
    expect(tabs.map((b) => b.textContent)).toEqual(['9:16', '1:1', '16:9 · Needs render']);
    expect(tabs.map((b) => b.getAttribute('aria-pressed'))).toEqual(['true', 'false', 'false']);
    expect(await player(1)).toHaveAttribute('src', '/media/export/rendered/clip_000.mp4?v=1');

    await user.click(tabs[1]);
    await vi.waitFor(async () =>
      expect(await player(1)).toHaveAttribute('src', '/media/export/rendered/1x1/clip_000.mp4?v=2'),
    );
    expect(fake.callsTo('SystemService', 'MediaURL').map((c) => c.args[0])).toEqual([
      '/out/rendered/clip_000.mp4',
      '/out/rendered/1x1/clip_000.mp4',
    ]);

    // Not rendered on this canvas yet.
    await user.click(tabs[2]);
    expect(within(card(1)).queryByLabelText('Clip player')).not.toBeInTheDocument();
    expect(within(card(1)).getByText('Ready for the screen.')).toBeInTheDocument();
    expect(within(card(1)).queryByRole('button', { name: /^Show the/ })).not.toBeInTheDocument();
    // The clip as a whole still needs a render.
    expect(within(card(1)).getByText('Needs render', { selector: '.clip-card-chip' })).toBeInTheDocument();
  });

  it('marks each canvas that needs a render by its own flag, the main one included', () => {
    show({
      clips: [
        rendered(0, {
          canvases: [canvas(1, 1, { needsRender: true }), canvas(16, 9)],
          needsRender: true,
          mainNeedsRender: true,
        }),
      ],
    });
    expect(
      within(canvases(1))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['9:16 · Needs render', '1:1 · Needs render', '16:9']);
  });

  it('reveals the file of the canvas shown, and tells by notice when it cannot', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'RevealInFinder');
    show({ clips: [rendered(0, { canvases: [canvas(4, 5)] })] });
    await user.click(within(card(1)).getByRole('button', { name: 'Show the 9:16 file of clip 1' }));
    await user.click(within(canvases(1)).getByRole('button', { name: '4:5' }));
    await user.click(within(card(1)).getByRole('button', { name: 'Show the 4:5 file of clip 1' }));
    await vi.waitFor(() => expect(fake.callsTo('SystemService', 'RevealInFinder')).toHaveLength(2));
    expect(fake.callsTo('SystemService', 'RevealInFinder').map((c) => c.args)).toEqual([
      ['/out/rendered/clip_000.mp4'],
      ['/out/rendered/4x5/clip_000.mp4'],
    ]);

    fake.fail('SystemService', 'RevealInFinder', 'system: reveal: stat /out/rendered/4x5/clip_000.mp4: no such file');
    await user.click(within(card(1)).getByRole('button', { name: 'Show the 4:5 file of clip 1' }));
    await vi.waitFor(() => expect(useAppStore.getState().notices.map((n) => n.severity)).toEqual(['error']));
  });

  it('names the main canvas after the project’s, and looks as before without extra canvases', async () => {
    show({
      clips: [rendered(0, { canvases: [canvas(9, 16)] }), rendered(1)],
      project: project({ aspect: { width: 16, height: 9 } }),
    });
    expect(
      within(canvases(1))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['16:9', '9:16']);
    expect(within(card(2)).queryByRole('group')).not.toBeInTheDocument();
    expect(within(card(2)).queryByRole('button', { name: /^Show the/ })).not.toBeInTheDocument();
    expect(
      within(card(2))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Re-render']);
    expect(await player(2)).toHaveAttribute('src', '/media/export/clip_001.mp4?v=1');
  });
});
