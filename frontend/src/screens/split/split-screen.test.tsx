import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import type { Clip, ClipEdit } from '@/bridge/records';
import { i18n } from '@/i18n/i18n';
import { NoticesRegion } from '@/overlays/notices-region';
import { clip, healthyBackEnd, project, snapshot, workflow } from '@/test/fixtures';
import { renderApp } from '@/test/render-app';
import { installFakeBridge } from '@/test/reset';
import { useAppStore, type StoreData } from '@/state/store';
import { SplitScreen } from './split-screen';

function setStore(data: Partial<StoreData>) {
  act(() => useAppStore.setState(data));
}

function renderSplit() {
  return render(
    <I18nextProvider i18n={i18n}>
      <MemoryRouter initialEntries={['/split']}>
        <SplitScreen />
        <NoticesRegion />
      </MemoryRouter>
    </I18nextProvider>,
  );
}

function card(name: string): HTMLElement {
  return screen.getByRole('article', { name });
}

// A back end that accepts clip edits and answers the next snapshot with the
// edited clip committed.
function acceptingBackEnd(clips: Clip[]) {
  let current = clips;
  let revision = 10;
  return installFakeBridge()
    .handle('StoreService', 'UpdateClipContent', ([index, edit]) => {
      const e = edit as ClipEdit;
      current = current.map((c) =>
        c.index === index ? { ...c, startMs: e.startMs, endMs: e.endMs, segments: e.segments } : c,
      );
    })
    .handle('StoreService', 'GetSnapshot', () => snapshot(++revision, { clips: current }));
}

describe('Split screen', () => {
  it('lists the clips with duration and their relation to the previous clip', () => {
    setStore({
      clips: [
        clip(0, { startMs: 0, endMs: 30_000 }),
        clip(1, { startMs: 30_500, endMs: 61_000 }),
        clip(2, { startMs: 61_000, endMs: 3_661_000 }),
        clip(3, { startMs: 3_650_000, endMs: 3_700_000 }),
      ],
    });
    renderSplit();

    expect(screen.getByRole('heading', { level: 1, name: 'Find the perfect cut.' })).toBeInTheDocument();
    expect(screen.getByText('4 clips')).toBeInTheDocument();
    expect(screen.getByText('Source time · HH:MM:SS.mmm')).toBeInTheDocument();
    expect(screen.getByText('Edits save automatically')).toBeInTheDocument();

    const metas = screen.getAllByRole('article').map((a) => a.querySelector('.clip-card-meta')?.textContent);
    expect(metas).toEqual([
      '0:30 duration',
      '0:30 duration · Gap before clip',
      '1:00:00 duration',
      '0:50 duration · Overlaps previous clip',
    ]);
  });

  it('names every field of a card for assistive technology', () => {
    setStore({
      clips: [
        clip(0, {
          segments: [
            { id: 'a', startMs: 0, endMs: 1_500, text: 'Hello' },
            { id: 'b', startMs: 1_500, endMs: 3_000, text: 'there' },
          ],
        }),
      ],
    });
    renderSplit();
    const c = card('Clip 1');

    const start = within(c).getByRole('textbox', { name: 'Clip 1 start' });
    expect(start).toHaveValue('00:00:00.000');
    expect(start).toHaveAttribute('spellcheck', 'false');
    expect(within(c).getByRole('textbox', { name: 'Clip 1 end' })).toHaveValue('00:00:30.000');
    expect(within(c).getByText('Start')).toBeInTheDocument();

    const cue2 = within(c).getByRole('group', { name: 'Clip 1 subtitle 2' });
    expect(within(cue2).getByRole('textbox', { name: 'Clip 1 subtitle 2 start' })).toHaveValue('00:00:01.500');
    expect(within(cue2).getByRole('textbox', { name: 'Clip 1 subtitle 2 end' })).toHaveValue('00:00:03.000');
    expect(within(cue2).getByRole('textbox', { name: 'Clip 1 subtitle 2 text' })).toHaveValue('there');
  });

  it('shows the empty state and the stale notice', () => {
    setStore({ workflow: workflow({ splitting: { reached: true, hasResult: true, stale: true } }) });
    renderSplit();
    expect(screen.getByRole('heading', { name: 'A little space for each idea.' })).toBeInTheDocument();
    expect(screen.getByText('Your clips appear here when splitting finishes.')).toBeInTheDocument();
    expect(screen.getByText('0 clips')).toBeInTheDocument();
    expect(
      screen.getByText('The script or target length changed. Recalculate clips before rendering.'),
    ).toBeInTheDocument();
  });

  it('shows no stale notice while splitting is current', () => {
    setStore({ clips: [clip(0)] });
    renderSplit();
    expect(screen.queryByText(/Recalculate clips before rendering/)).not.toBeInTheDocument();
  });

  it('counts one clip in the singular', () => {
    setStore({ clips: [clip(0)] });
    renderSplit();
    expect(screen.getByText('1 clip')).toBeInTheDocument();
  });

  it('disables every field and Recalculate all while busy', () => {
    setStore({ clips: [clip(0)], workflow: workflow({ phase: 'working', stage: 'rendering', clipIndex: 0 }) });
    renderSplit();
    expect(screen.getByRole('button', { name: 'Recalculate all' })).toBeDisabled();
    for (const field of within(card('Clip 1')).getAllByRole('textbox')) expect(field).toBeDisabled();
  });
});

describe('Split recalculation', () => {
  it('runs at once when there are no clips', async () => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, 'confirm');
    const fake = installFakeBridge()
      .answer('StoreService', 'StartStage')
      .answer('StoreService', 'GetSnapshot', snapshot(3));
    renderSplit();

    await user.click(screen.getByRole('button', { name: 'Recalculate all' }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'StartStage')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'StartStage')[0].args).toEqual(['splitting']);
    expect(confirm).not.toHaveBeenCalled();
  });

  it.each([
    { consent: false, calls: 0 },
    { consent: true, calls: 1 },
  ])('asks before replacing existing clips (consent $consent)', async ({ consent, calls }) => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(consent);
    const fake = installFakeBridge()
      .answer('StoreService', 'StartStage')
      .answer('StoreService', 'GetSnapshot', snapshot(3));
    setStore({ clips: [clip(0)] });
    renderSplit();

    await user.click(screen.getByRole('button', { name: 'Recalculate all' }));
    expect(confirm).toHaveBeenCalledWith('Recalculate all clips? This replaces their edited times and text.');
    await waitFor(() => expect(fake.callsTo('StoreService', 'GetSnapshot')).toHaveLength(calls));
    expect(fake.callsTo('StoreService', 'StartStage')).toHaveLength(calls);
  });

  it('refuses to recalculate while a clip draft is invalid', async () => {
    const user = userEvent.setup();
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const fake = installFakeBridge().answer('StoreService', 'StartStage');
    setStore({ clips: [clip(0)] });
    renderSplit();

    const start = screen.getByRole('textbox', { name: 'Clip 1 start' });
    await user.clear(start);
    await user.type(start, 'soon');
    await user.click(screen.getByRole('button', { name: 'Recalculate all' }));

    const region = await screen.findByRole('region', { name: 'Notifications' });
    expect(within(region).getByRole('alert')).toHaveTextContent('Use HH:MM:SS.mmm or seconds.');
    expect(fake.callsTo('StoreService', 'StartStage')).toHaveLength(0);
    expect(start).toHaveValue('soon');
  });
});

describe('Clip editing', () => {
  it.each([
    { typed: '00:00:60', error: 'Minutes and seconds must be below 60.' },
    { typed: '1:02:03.5000', error: 'Use HH:MM:SS.mmm or seconds.' },
  ])('keeps an invalid start ($typed) with its error and writes nothing', async ({ typed, error }) => {
    const user = userEvent.setup();
    const fake = acceptingBackEnd([clip(0), clip(1)]);
    setStore({ clips: [clip(0), clip(1)] });
    renderSplit();
    const c = card('Clip 2');
    const start = within(c).getByRole('textbox', { name: 'Clip 2 start' });

    await user.clear(start);
    await user.type(start, `${typed}{Enter}`);

    expect(within(c).getByRole('alert')).toHaveTextContent(error);
    expect(start).toHaveValue(typed);
    expect(start).not.toHaveFocus();
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(0);
    expect(within(card('Clip 1')).queryByRole('alert')).not.toBeInTheDocument();

    // Typing again clears the error until the next save.
    await user.type(start, '{Backspace}');
    expect(within(c).queryByRole('alert')).not.toBeInTheDocument();
  });

  it('discards an invalid edit back to the committed clip', async () => {
    const user = userEvent.setup();
    setStore({ clips: [clip(0), clip(1)] });
    renderSplit();
    const c = card('Clip 2');
    const end = within(c).getByRole('textbox', { name: 'Clip 2 end' });

    await user.clear(end);
    await user.type(end, '1:75{Enter}');
    expect(within(c).getByRole('alert')).toHaveTextContent('Minutes and seconds must be below 60.');

    await user.click(within(c).getByRole('button', { name: 'Discard edit' }));
    expect(within(c).queryByRole('alert')).not.toBeInTheDocument();
    expect(end).toHaveValue('00:01:00.000');
    expect(useAppStore.getState().clipDrafts).toEqual({});
  });

  it('writes the range on Enter and shows the committed clip afterwards', async () => {
    const user = userEvent.setup();
    const fake = acceptingBackEnd([clip(0), clip(1)]);
    setStore({ clips: [clip(0), clip(1)] });
    renderSplit();
    const start = screen.getByRole('textbox', { name: 'Clip 2 start' });

    await user.clear(start);
    await user.type(start, '00:00:0{Enter}');

    await waitFor(() => expect(start).toHaveValue('00:00:00.000'));
    expect(fake.callsTo('StoreService', 'UpdateClipContent').map((c) => c.args)).toEqual([
      [1, { startMs: 0, endMs: 60_000, segments: [{ id: 's1', startMs: 30_000, endMs: 32_000, text: 'cue 1' }] }],
    ]);
    expect(fake.callLog()).toEqual(['StoreService.UpdateClipContent', 'StoreService.GetSnapshot']);
    await waitFor(() => expect(useAppStore.getState().clipDrafts).toEqual({}));
    // The card now reads the committed clip, which starts before clip 1 ends.
    expect(within(card('Clip 2')).getByText('1:00 duration · Overlaps previous clip')).toBeInTheDocument();
  });

  it('writes a cue edit when the user leaves the text', async () => {
    const user = userEvent.setup();
    const clips = [clip(0, { segments: [{ id: 'a', startMs: 500, endMs: 2_000, text: 'Hello' }] })];
    const fake = acceptingBackEnd(clips);
    setStore({ clips });
    renderSplit();
    const text = screen.getByRole('textbox', { name: 'Clip 1 subtitle 1 text' });
    const cueStart = screen.getByRole('textbox', { name: 'Clip 1 subtitle 1 start' });

    await user.type(text, ', world');
    await user.clear(cueStart);
    await user.type(cueStart, '1.25');
    await waitFor(() => expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(1));
    await user.tab();

    await waitFor(() => expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(2));
    const edits = fake.callsTo('StoreService', 'UpdateClipContent').map((c) => c.args[1] as ClipEdit);
    expect(edits[0].segments).toEqual([{ id: 'a', startMs: 500, endMs: 2_000, text: 'Hello, world' }]);
    expect(edits[1].segments).toEqual([{ id: 'a', startMs: 1_250, endMs: 2_000, text: 'Hello, world' }]);
    await waitFor(() => expect(useAppStore.getState().clipDrafts).toEqual({}));
    expect(cueStart).toHaveValue('00:00:01.250');
  });

  it('keeps the text and shows the back end rejection on the card', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge().fail('StoreService', 'UpdateClipContent', 'store: clip end before start');
    setStore({ clips: [clip(0)] });
    renderSplit();
    const end = screen.getByRole('textbox', { name: 'Clip 1 end' });

    await user.clear(end);
    await user.type(end, '5{Enter}');

    expect(await within(card('Clip 1')).findByRole('alert')).toHaveTextContent('store: clip end before start');
    expect(end).toHaveValue('5');
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(1);
    expect(useAppStore.getState().clipDrafts[0]).toMatchObject({ end: '5', dirty: true });
    // The failure stays on the card; no notice repeats it.
    expect(screen.queryByRole('region', { name: 'Notifications' })).not.toBeInTheDocument();
  });

  it('keeps the typing when another window changes the clip, and says so', async () => {
    const user = userEvent.setup();
    const fake = acceptingBackEnd([]);
    const cue = (text: string) => [{ id: 'a', startMs: 500, endMs: 2_000, text }];
    setStore({ clips: [clip(0, { segments: cue('Hello') })] });
    renderSplit();
    const text = screen.getByRole('textbox', { name: 'Clip 1 subtitle 1 text' });
    await user.type(text, ', world');
    expect(within(card('Clip 1')).queryByRole('status')).not.toBeInTheDocument();
    // The other window's save arrives while this one types.
    act(() => useAppStore.getState().setClips([clip(0, { segments: cue('Hi there') })]));
    expect(text).toHaveValue('Hello, world');
    expect(within(card('Clip 1')).getByRole('status')).toHaveTextContent(
      'Changed in another window meanwhile. Your edit is kept here; saving it replaces that change.',
    );
    // Leaving the field does not silently replace the other change.
    await user.tab();
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(0);
    // Taking the other change drops this edit and shows what was saved there.
    await user.click(screen.getByRole('button', { name: 'Use the other change' }));
    expect(text).toHaveValue('Hi there');
    expect(within(card('Clip 1')).queryByRole('status')).not.toBeInTheDocument();
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(0);

    // Or the user keeps their own, knowingly.
    await user.type(text, '!');
    act(() => useAppStore.getState().setClips([clip(0, { segments: cue('Hi there, all') })]));
    await user.click(screen.getByRole('button', { name: 'Keep my edit' }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(1));
    expect((fake.callsTo('StoreService', 'UpdateClipContent')[0].args[1] as ClipEdit).segments[0].text).toBe(
      'Hi there!',
    );
  });

  it('leaves an untouched field without writing', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge();
    setStore({ clips: [clip(0)] });
    renderSplit();
    await user.click(screen.getByRole('textbox', { name: 'Clip 1 start' }));
    await user.tab();
    expect(fake.calls).toEqual([]);
  });
});

describe('Split in the project shell', () => {
  it('keeps the user on Split until an invalid edit is discarded', async () => {
    const user = userEvent.setup();
    const reached = { reached: true, hasResult: true, stale: false };
    const held = snapshot(4, {
      script: {
        segments: [{ id: 's0', startMs: 0, endMs: 2_000, text: 'cue 0' }],
        language: 'en',
        cleaned: true,
        warnings: [],
      },
      clips: [clip(0)],
      workflow: workflow({ extraction: reached, splitting: reached }),
    });
    const fake = healthyBackEnd(installFakeBridge())
      .answer('AppService', 'LoadLastProject', true)
      .answer('StoreService', 'GetSnapshot', held);
    await renderApp('/split');

    expect(screen.getByRole('heading', { level: 1, name: 'Find the perfect cut.' })).toHaveFocus();
    const start = screen.getByRole('textbox', { name: 'Clip 1 start' });
    await user.clear(start);
    await user.type(start, '00:00:60');
    const steps = screen.getByRole('navigation', { name: 'Project steps' });
    await user.click(within(steps).getByRole('button', { name: 'Extract' }));

    const region = await screen.findByRole('region', { name: 'Notifications' });
    expect(within(region).getByRole('alert')).toHaveTextContent(
      'Save or discard invalid edits before changing screens.',
    );
    expect(within(card('Clip 1')).getByRole('alert')).toHaveTextContent('Minutes and seconds must be below 60.');
    expect(screen.getByRole('heading', { level: 1, name: 'Find the perfect cut.' })).toBeInTheDocument();

    await user.click(within(card('Clip 1')).getByRole('button', { name: 'Discard edit' }));
    await user.click(within(steps).getByRole('button', { name: 'Extract' }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Every word, in place.' })).toBeInTheDocument();
    expect(fake.callsTo('StoreService', 'UpdateClipContent')).toHaveLength(0);
  });

  it('takes no edit once Continue is pressed at the review stop', async () => {
    const user = userEvent.setup();
    const reached = { reached: true, hasResult: true, stale: false };
    const presenting = workflow({
      mode: 'automatic',
      phase: 'presenting',
      stage: 'splitting',
      runID: 'run-1',
      jobID: 'job-2',
      extraction: reached,
      splitting: reached,
    });
    const fake = healthyBackEnd(installFakeBridge())
      .answer('AppService', 'LoadLastProject', true)
      .answer(
        'StoreService',
        'GetSnapshot',
        snapshot(4, { project: project({ reviewBeforeBurnIn: true }), clips: [clip(0)], workflow: presenting }),
      )
      .hold('StoreService', 'AdvancePipeline');
    await renderApp('/split');
    const start = () => screen.getByRole('textbox', { name: 'Clip 1 start' });
    expect(start()).toBeEnabled();
    await user.click(screen.getByRole('button', { name: /Continue/ }));
    await waitFor(() => expect(fake.heldCalls('StoreService', 'AdvancePipeline')).toHaveLength(1));
    // A keystroke now would reach a run that has moved on, and be refused.
    expect(start()).toBeDisabled();
    await act(async () => fake.heldCalls('StoreService', 'AdvancePipeline')[0].resolve(null));
    expect(start()).toBeDisabled();
    expect(useAppStore.getState().clipDrafts).toEqual({});
  });
});
