import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { ProjectData } from '@/bridge/records';
import { useAppStore } from '@/state/store';
import { clip, project } from '@/test/fixtures';
import { refuseLikeTheBackEnd } from '@/test/real-refusals';
import { lastSaved, renderSelect, script, selectBackEnd } from './test-support';

let fake: FakeBridge;

beforeEach(() => {
  fake = selectBackEnd();
});

const startButton = () => screen.getByRole('button', { name: /^(Start|Continue|Starting…)$/ });
const notices = () => useAppStore.getState().notices.map((n) => n.message);
const field = (name: string) => screen.getByLabelText(name);

describe('Select screen settings', () => {
  it('shows the defaults of a new project and what is missing', async () => {
    renderSelect();
    expect(screen.getByRole('heading', { level: 1, name: 'Create a story worth sharing.' })).toBeInTheDocument();
    expect(field('Project name')).toHaveValue('');
    expect(field('Target clip length (seconds)')).toHaveValue(60);
    expect(field('Translate subtitles to')).toHaveValue('');
    expect(field('Font family')).toHaveValue('Inter');
    expect(field('Size (output px)')).toHaveValue(48);
    expect(field('Text color')).toHaveValue('#ffffff');
    expect(field('Outline color')).toHaveValue('#000000');
    expect(screen.getByText('No video selected.')).toBeInTheDocument();
    expect(screen.getByText('No banner — video and subtitles only.')).toBeInTheDocument();
    expect(screen.getByText('Select a video to derive a default.')).toBeInTheDocument();
    // Told where to begin, not scolded before anything was done.
    expect(screen.getByText('Enter a project name.')).toHaveClass('select-problem-fresh');
    expect(startButton()).toHaveTextContent('Start');
    expect(startButton()).toBeDisabled();
    expect(fake.callsTo('FFMPEGService', 'Probe')).toHaveLength(0);
  });

  it.each([
    { name: 'a blank name', change: { name: '  ' }, problem: 'Enter a project name.' },
    { name: 'no video', change: { videoPath: '' }, problem: 'Select a source video.' },
    { name: 'a zero length', change: { targetTimeSec: 0 }, problem: 'Target clip length must be greater than 0.' },
    {
      name: 'a length below a millisecond',
      change: { targetTimeSec: 0.0004 },
      problem: 'Target clip length must be greater than 0.',
    },
    {
      name: 'no folder to derive',
      change: { videoPath: 'interview.mp4', outputDir: '' },
      problem: 'Choose an output folder.',
    },
  ])('names the first problem for $name and keeps Start disabled', ({ change, problem }) => {
    renderSelect({ project: project(change) });
    expect(screen.getByText(problem)).toHaveClass('select-problem');
    expect(screen.getByText(problem)).not.toHaveClass('select-problem-fresh');
    expect(startButton()).toBeDisabled();
  });

  it('shows the stored project with its media info and the derived output folder', async () => {
    fake.answer('FFMPEGService', 'Probe', { durationMs: 3_725_000, width: 1280, height: 720, hasAudio: false });
    fake.answer('SystemService', 'TranslateTargets', []);
    renderSelect({ project: project({ outputDir: '', translateTo: 'de' }) });
    act(() => useAppStore.getState().setTranslateTargets([{ code: 'de', name: 'German', label: 'Deutsch' }]));
    expect(screen.getByText('interview.mp4')).toHaveAttribute('title', '/videos/interview.mp4');
    expect(await screen.findByText('1:02:05 · 1280×720 · no audio')).toBeInTheDocument();
    expect(fake.callsTo('FFMPEGService', 'Probe')[0].args).toEqual(['/videos/interview.mp4']);
    expect(screen.getByText('Default: /videos/Interview')).toHaveAttribute('title', '/videos/Interview');
    expect(field('Translate subtitles to')).toHaveDisplayValue('Deutsch');
    // Nothing to transcribe: Start waits for a source with sound, and says why.
    expect(
      screen.getByText('This video has no audio track, so there is nothing to transcribe. Choose a video with sound.'),
    ).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });

  it('lets a source with sound start once its probe is in', async () => {
    fake.hold('FFMPEGService', 'Probe');
    renderSelect({ project: project() });
    // Not yet probed: the source is not held against the user.
    expect(startButton()).toBeEnabled();
    const [probe] = fake.heldCalls('FFMPEGService', 'Probe');
    await act(async () => probe.resolve({ durationMs: 9000, width: 720, height: 1280, hasAudio: true }));
    expect(await screen.findByText('0:09 · 720×1280')).toBeInTheDocument();
    expect(screen.getByText('Natural cuts. Beautiful subtitles.')).toBeInTheDocument();
    expect(startButton()).toBeEnabled();
  });

  it('writes a typed name once, after the typing pauses', async () => {
    // Keys go in without waiting between them, so that a busy machine cannot
    // stretch the typing beyond the pause.
    const user = userEvent.setup({ delay: null });
    renderSelect({ project: project() });
    await user.type(field('Project name'), ' cut');
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(0);
    await waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    expect(lastSaved(fake)?.name).toBe('Interview cut');
  });

  it('saves an emptied length as 0 and refuses to start', async () => {
    const user = userEvent.setup();
    renderSelect({ project: project() });
    await user.clear(field('Target clip length (seconds)'));
    expect(screen.getByText('Target clip length must be greater than 0.')).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
    await waitFor(() => expect(lastSaved(fake)?.targetTimeSec).toBe(0));
  });

  it('writes numbers as typed, without clamping to the offered range', async () => {
    const user = userEvent.setup();
    renderSelect({ project: project() });
    const size = field('Size (output px)');
    await user.clear(size);
    await user.type(size, '250');
    await waitFor(() => expect(lastSaved(fake)?.subtitle.fontSizePx).toBe(250));
    expect(size).toHaveValue(250);
  });

  it.each([
    { label: 'Size (output px)', typed: '48.5', saved: (p: ProjectData) => p.subtitle.fontSizePx, want: 49 },
    { label: 'Size (output px)', typed: '31.2', saved: (p: ProjectData) => p.subtitle.fontSizePx, want: 31 },
    { label: 'Width %', typed: '40.5', saved: (p: ProjectData) => p.banner.widthPct, want: 41 },
  ])('never sends a fraction from the whole-number field $label ($typed)', async ({ label, typed, saved, want }) => {
    const user = userEvent.setup();
    refuseLikeTheBackEnd(fake);
    renderSelect({ project: project({ banner: { imagePath: '/img/logo.png', widthPct: 100, xPct: 50, yPct: 50 } }) });
    const input = field(label);
    await user.clear(input);
    await user.type(input, typed);
    await user.tab();
    await waitFor(() => expect(saved(lastSaved(fake) as ProjectData)).toBe(want));
    expect(input).toHaveValue(want);
    // The settings after it still reach the project.
    await user.type(field('Project name'), ' cut');
    await waitFor(() => expect(lastSaved(fake)?.name).toBe('Interview cut'));
    expect(notices()).toEqual([]);
  });

  it('shows placements rounded to one decimal', () => {
    renderSelect({
      project: project({
        subtitle: { ...project().subtitle, xPct: 33.333, yPct: 87.25 },
        banner: { imagePath: '/img/logo.png', widthPct: 40, xPct: 12.345, yPct: 8 },
      }),
    });
    const subtitles = screen.getByRole('group', { name: 'Subtitle style' });
    expect(within(subtitles).getByLabelText('X (% of width)')).toHaveValue(33.3);
    expect(within(subtitles).getByLabelText('Y (% of height)')).toHaveValue(87.3);
    expect(screen.getByLabelText('Width %')).toHaveValue(40);
    expect(screen.getAllByLabelText('X (% of width)')[0]).toHaveValue(12.3);
    expect(screen.getByText('logo.png')).toHaveAttribute('title', '/img/logo.png');
  });

  it('disables every setting while the project is busy', () => {
    renderSelect({ project: project(), workflow: { phase: 'working', stage: 'extraction' } });
    for (const name of ['Project name', 'Target clip length (seconds)', 'Font family', 'Text color']) {
      expect(field(name)).toBeDisabled();
    }
    expect(screen.getByRole('button', { name: 'Change video…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Choose folder…' })).toBeDisabled();
    expect(startButton()).toBeDisabled();
  });
});

describe('Select screen source', () => {
  it('names an unnamed project after the chosen video and derives its folder', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'OpenVideoFile', '/home/me/Videos/Holiday trip.final.mov');
    renderSelect();
    await user.click(screen.getByRole('button', { name: 'Choose video…' }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(1));
    expect(lastSaved(fake)).toMatchObject({
      videoPath: '/home/me/Videos/Holiday trip.final.mov',
      name: 'Holiday trip.final',
      outputDir: '/home/me/Videos/Holiday trip.final',
      targetTimeSec: 60,
    });
    expect(field('Project name')).toHaveValue('Holiday trip.final');
    expect(await screen.findByText('1:05 · 1920×1080')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Change video…' })).toBeEnabled();
  });

  it('keeps a name and folder the user already set', async () => {
    const user = userEvent.setup();
    fake.answer('SystemService', 'OpenVideoFile', '/other/talk.mp4');
    renderSelect({ project: project() });
    await user.click(screen.getByRole('button', { name: 'Change video…' }));
    await waitFor(() => expect(lastSaved(fake)?.videoPath).toBe('/other/talk.mp4'));
    expect(lastSaved(fake)).toMatchObject({ name: 'Interview', outputDir: '/out' });
  });

  it.each([
    { name: 'refused', answer: false, writes: 0 },
    { name: 'accepted', answer: true, writes: 1 },
  ])('asks before replacing a source that has results ($name)', async ({ answer, writes }) => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    fake.answer('SystemService', 'OpenVideoFile', '/other/talk.mp4');
    renderSelect({ project: project(), clips: [clip(0)] });
    await user.click(screen.getByRole('button', { name: 'Change video…' }));
    await waitFor(() => expect(confirm).toHaveBeenCalledOnce());
    expect(confirm).toHaveBeenCalledWith(
      'Changing the source resets the script and clips. Exported videos stay on disk. Continue?',
    );
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(writes);
    expect(field('Project name')).toHaveValue('Interview');
  });

  it.each([
    { name: 'that very video elsewhere', refusal: null, confirms: 0, writes: 0 },
    { name: 'another video', refusal: "store: the file is not the project's source video", confirms: 1, writes: 1 },
  ])('points a project whose source is missing at $name, asking only before results go', async (c) => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    fake.fail('FFMPEGService', 'Probe', 'ffmpeg probe failed: /videos/interview.mp4: No such file or directory');
    if (c.refusal === null) fake.answer('StoreService', 'RelocateSource', null);
    else fake.fail('StoreService', 'RelocateSource', c.refusal);
    fake.answer('SystemService', 'OpenVideoFile', '/moved/interview.mp4');
    renderSelect({ project: project(), clips: [clip(0)], workflow: { sourceMissing: true } });
    await screen.findByText('Could not read media info.');
    // The project's bar says the source is missing; no notice repeats it.
    expect(notices()).toEqual([]);
    await user.click(screen.getByRole('button', { name: 'Change video…' }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'RelocateSource')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'RelocateSource')[0].args).toEqual(['/moved/interview.mp4']);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(confirm).toHaveBeenCalledTimes(c.confirms);
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(c.writes);
  });

  it('does nothing when the same video is chosen again', async () => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, 'confirm');
    fake.answer('SystemService', 'OpenVideoFile', '/videos/interview.mp4');
    renderSelect({ project: project(), script: script(['hello']) });
    await user.click(screen.getByRole('button', { name: 'Change video…' }));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(confirm).not.toHaveBeenCalled();
    expect(fake.callsTo('StoreService', 'SetProject')).toHaveLength(0);
  });

  it('clears the source at once, keeping name and folder', async () => {
    const user = userEvent.setup();
    renderSelect({ project: project() });
    await screen.findByText('1:05 · 1920×1080');
    await user.click(screen.getAllByRole('button', { name: 'Clear' })[0]);
    await waitFor(() => expect(lastSaved(fake)?.videoPath).toBe(''));
    expect(lastSaved(fake)).toMatchObject({ name: 'Interview', outputDir: '/out' });
    expect(screen.getByText('No video selected.')).toBeInTheDocument();
    expect(useAppStore.getState().selection).toMatchObject({ mediaInfo: null, probing: false });
  });

  it('reports an unreadable source by line and notice, and keeps Start from it', async () => {
    fake.fail('FFMPEGService', 'Probe', 'ffmpeg: probe failed (exit 1)');
    renderSelect({ project: project() });
    expect(await screen.findByText('Could not read media info.')).toBeInTheDocument();
    expect(notices()).toEqual(['Could not read the source video: ffmpeg: probe failed (exit 1)']);
    expect(useAppStore.getState().selection.probing).toBe(false);
    // Every stage would fail on it: Start waits for a readable video, and
    // the preview says why no frame comes instead of preparing for ever.
    expect(screen.getByText('This file cannot be read as a video. Choose another video.')).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
    expect(screen.getByText('This file is not a video Zelmar can read')).toBeInTheDocument();
    expect(screen.queryByText('Preparing your preview')).not.toBeInTheDocument();
    // Another source is judged afresh.
    fake.answer('FFMPEGService', 'Probe', { durationMs: 9000, width: 720, height: 1280, hasAudio: true });
    act(() => useAppStore.getState().setProject(project({ videoPath: '/videos/second.mp4' })));
    await waitFor(() => expect(startButton()).toBeEnabled());
  });

  it('drops a probe answer that arrives after the video changed', async () => {
    fake.hold('FFMPEGService', 'Probe');
    renderSelect({ project: project() });
    expect(screen.getByText('Probing…')).toBeInTheDocument();
    act(() => useAppStore.getState().setProject(project({ videoPath: '/videos/second.mp4' })));
    const [first, second] = fake.heldCalls('FFMPEGService', 'Probe');
    expect(second.args).toEqual(['/videos/second.mp4']);
    await act(async () => first.resolve({ durationMs: 1000, width: 1, height: 1, hasAudio: true }));
    expect(screen.getByText('Probing…')).toBeInTheDocument();
    await act(async () => second.reject('second failed'));
    await act(async () => first.reject('late failure'));
    expect(screen.getByText('Could not read media info.')).toBeInTheDocument();
    expect(notices()).toEqual(['Could not read the source video: second failed']);
  });
});

describe('Select screen start', () => {
  it('labels Start by what there is to do', () => {
    const { unmount } = renderSelect({ project: project(), script: script(['hello']) });
    expect(startButton()).toHaveTextContent('Continue');
    expect(startButton()).toBeEnabled();
    unmount();

    const done = { needsRender: false, status: 'done', outputPath: '/out/clip_000.mp4' };
    renderSelect({ project: project(), clips: [clip(0, done), clip(1, done)] });
    expect(screen.getByText('Your results are ready in Render.')).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });

  it.each([
    { name: 'splitting is stale', clips: [clip(0, { needsRender: false, status: 'done' })], stale: true },
    { name: 'a clip needs rendering', clips: [clip(0, { needsRender: true, status: 'done' })], stale: false },
    { name: 'a clip failed', clips: [clip(0, { needsRender: false, status: 'failed' })], stale: false },
  ])('offers to continue when $name', ({ clips, stale }) => {
    renderSelect({ project: project(), clips, workflow: { splitting: { reached: true, hasResult: true, stale } } });
    expect(screen.getByText('Natural cuts. Beautiful subtitles.')).toBeInTheDocument();
    expect(startButton()).toBeEnabled();
  });

  it('makes the derived folder the project’s, writes the edits, then starts', async () => {
    const user = userEvent.setup();
    fake.hold('StoreService', 'StartPipeline');
    renderSelect({ project: project({ outputDir: '' }) });
    await user.type(field('Project name'), ' 2');
    await waitFor(() => expect(lastSaved(fake)).toMatchObject({ name: 'Interview 2', outputDir: '' }));
    await user.click(startButton());
    await waitFor(() => expect(fake.heldCalls('StoreService', 'StartPipeline')).toHaveLength(1));
    expect(lastSaved(fake)).toMatchObject({ name: 'Interview 2', outputDir: '/videos/Interview 2' });
    const log = fake
      .callLog()
      .filter((c) => !['PreviewService.Frame', 'FFMPEGService.Probe', 'FFMPEGService.PosterPosition'].includes(c));
    expect(log).toEqual(['StoreService.SetProject', 'StoreService.SetProject', 'StoreService.StartPipeline']);
    expect(startButton()).toHaveTextContent('Starting…');
    expect(startButton()).toBeDisabled();
    expect(field('Project name')).toBeDisabled();

    await act(async () => fake.heldCalls('StoreService', 'StartPipeline')[0].resolve('a'.repeat(24)));
    await waitFor(() => expect(useAppStore.getState().selection.starting).toBe(false));
    expect(fake.callsTo('StoreService', 'GetSnapshot')).toHaveLength(1);
    expect(notices()).toEqual([]);
  });

  it('shows a failed start once and lets the user try again', async () => {
    const user = userEvent.setup();
    fake.fail('StoreService', 'StartPipeline', 'store: a job is already running');
    renderSelect({ project: project() });
    await user.click(startButton());
    await waitFor(() =>
      expect(notices()).toEqual(['Zelmar is still working on the current step. Wait for it to finish, or cancel it.']),
    );
    expect(useAppStore.getState().selection.starting).toBe(false);
    expect(startButton()).toBeEnabled();
  });

  it('does not start when the settings cannot be saved', async () => {
    const user = userEvent.setup();
    fake.fail('StoreService', 'SetProject', 'store: writing project.json: disk full');
    fake.answer('StoreService', 'StartPipeline', 'b'.repeat(24));
    renderSelect({ project: project({ outputDir: '' }) });
    await user.click(startButton());
    await waitFor(() => expect(useAppStore.getState().selection.starting).toBe(false));
    expect(fake.callsTo('StoreService', 'StartPipeline')).toHaveLength(0);
    expect(notices()).toContain('Could not save the project.');
    expect(useAppStore.getState().projectDraft?.outputDir).toBe('/videos/Interview');
  });
});
