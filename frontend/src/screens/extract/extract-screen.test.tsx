import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Script, ScriptWarning, SubtitleSegment } from '@/bridge/records';
import { i18n } from '@/i18n/i18n';
import { NoticesRegion } from '@/overlays/notices-region';
import { ReviewBar } from '@/chrome/review-bar';
import { project, snapshot, workflow } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { useAppStore, type StoreData } from '@/state/store';
import { ExtractScreen } from './extract-screen';
import { markAnnounced, resetAnnouncedWarnings, warningRange } from './warnings';

// Segment i runs from i·10 s to i·10 s + 5 s.
function segments(count: number): SubtitleSegment[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `seg-${i}`,
    startMs: i * 10_000,
    endMs: i * 10_000 + 5_000,
    text: `line ${i + 1}`,
  }));
}

function script(overrides: Partial<Script> = {}): Script {
  return { segments: segments(3), language: 'en', cleaned: true, warnings: [], ...overrides };
}

function warning(overrides: Partial<ScriptWarning> = {}): ScriptWarning {
  return {
    code: 'translation_unverified',
    reason: 'attempts_exhausted',
    targetLanguage: 'de',
    startIndex: 0,
    endIndex: 2,
    attempts: 3,
    ...overrides,
  };
}

function setStore(data: Partial<StoreData>) {
  act(() => useAppStore.setState(data));
}

function renderExtract() {
  return render(
    <I18nextProvider i18n={i18n}>
      <MemoryRouter initialEntries={['/extract']}>
        <ExtractScreen />
        <NoticesRegion />
      </MemoryRouter>
    </I18nextProvider>,
  );
}

function infoNotices(): string[] {
  return useAppStore
    .getState()
    .notices.filter((n) => n.severity === 'info')
    .map((n) => n.message);
}

const completionNotice = 'Script extracted. Some lines kept their original language; see the warning on Extract.';

beforeEach(() => {
  resetAnnouncedWarnings();
});

describe('Extract screen', () => {
  it('shows the committed script as timecoded rows with its summary and footer', () => {
    setStore({ script: script({ language: 'nb' }) });
    renderExtract();

    expect(screen.getByRole('heading', { level: 1, name: 'Every word, in place.' })).toBeInTheDocument();
    expect(screen.getByText('02 / Extract')).toBeInTheDocument();
    expect(screen.getByText('nb')).toBeInTheDocument();
    expect(screen.getByText('3 segments')).toBeInTheDocument();
    expect(screen.getByText('Cleaned script')).toBeInTheDocument();

    const rows = screen.getAllByRole('listitem');
    expect(rows).toHaveLength(3);
    expect(rows[1]).toHaveTextContent('00:00:10.000');
    expect(rows[1]).toHaveTextContent('00:00:15.000');
    expect(rows[1]).toHaveTextContent('line 2');
    expect(screen.getByText(/Recalculating replaces the script on success/)).toBeInTheDocument();
  });

  it.each([
    {
      name: 'a draft script while cleanup runs',
      data: {
        script: script({ warnings: [warning()] }),
        workflow: workflow({
          phase: 'working',
          stage: 'extraction',
          draftScript: { segments: segments(1), language: '', cleaned: false, warnings: [] },
        }),
      },
      count: '1 segment',
      status: 'Cleaning up…',
      language: 'Transcript',
    },
    {
      name: 'the previous result while a stage runs',
      data: { script: script({ language: 'en' }), workflow: workflow({ phase: 'working', stage: 'splitting' }) },
      count: '3 segments',
      status: 'Previous result',
      language: 'en',
    },
    {
      name: 'the new script at the stop after extraction',
      data: { script: script({ language: 'en' }), workflow: workflow({ phase: 'presenting', stage: 'extraction' }) },
      count: '3 segments',
      status: 'Cleaned script',
      language: 'en',
    },
    {
      name: 'an uncleaned script at rest',
      data: { script: script({ cleaned: false, segments: segments(2) }) },
      count: '2 segments',
      status: null,
      language: 'en',
    },
  ])('summarises $name', ({ data, count, status, language }) => {
    setStore(data);
    renderExtract();
    expect(screen.getByText(count)).toBeInTheDocument();
    expect(screen.getByText(language)).toBeInTheDocument();
    for (const s of ['Cleaning up…', 'Previous result', 'Cleaned script']) {
      if (s === status) expect(screen.getByText(s)).toBeInTheDocument();
      else expect(screen.queryByText(s)).not.toBeInTheDocument();
    }
    // Warnings belong to the committed script and hide while a draft shows.
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('shows the empty state without a script', () => {
    renderExtract();
    expect(screen.getByRole('heading', { name: 'Your words, ready for their close-up.' })).toBeInTheDocument();
    expect(screen.getByText('The timed script will appear here as transcription completes.')).toBeInTheDocument();
    expect(screen.getByText('Transcript')).toBeInTheDocument();
    expect(screen.getByText('0 segments')).toBeInTheDocument();
  });

  it('offers the extraction stage notice with Retry when the stage failed', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge()
      .answer('StoreService', 'StartStage')
      .answer('StoreService', 'GetSnapshot', snapshot(4));
    setStore({ workflow: workflow({ phase: 'error', stage: 'extraction', error: 'transcribe: upload failed' }) });
    renderExtract();
    expect(screen.getByRole('alert')).toHaveTextContent('transcribe: upload failed');
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'StartStage')).toHaveLength(1));
    expect(fake.callsTo('StoreService', 'StartStage')[0].args).toEqual(['extraction']);
  });
});

describe('Extract recalculation', () => {
  it('starts the extraction stage and reads the state back', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge()
      .answer('StoreService', 'StartStage')
      .answer('StoreService', 'GetSnapshot', snapshot(5));
    setStore({ script: script() });
    renderExtract();

    await user.click(screen.getByRole('button', { name: 'Recalculate script' }));
    await waitFor(() => expect(fake.callLog()).toEqual(['StoreService.StartStage', 'StoreService.GetSnapshot']));
    expect(fake.callsTo('StoreService', 'StartStage')[0].args).toEqual(['extraction']);
  });

  it('shows a failed start by notice and keeps the script', async () => {
    const user = userEvent.setup();
    installFakeBridge().fail('StoreService', 'StartStage', 'store: a job is already running');
    setStore({ script: script() });
    renderExtract();

    await user.click(screen.getByRole('button', { name: 'Recalculate script' }));
    const region = await screen.findByRole('region', { name: 'Notifications' });
    expect(within(region).getByRole('alert')).toHaveTextContent(
      'Zelmar is still working on the current step. Wait for it to finish, or cancel it.',
    );
    expect(screen.getAllByRole('listitem').filter((li) => li.classList.contains('extract-segment'))).toHaveLength(3);
  });

  it('is disabled while the project is busy', () => {
    setStore({ script: script(), workflow: workflow({ phase: 'presenting', stage: 'extraction' }) });
    renderExtract();
    expect(screen.getByRole('button', { name: 'Recalculate script' })).toBeDisabled();
  });
});

describe('Extract review of the script', () => {
  const lines = () => screen.queryAllByRole('textbox');
  const waiting = (review: boolean) =>
    setStore({
      project: project({ reviewBeforeBurnIn: review }),
      script: script(),
      workflow: workflow({
        mode: 'automatic',
        phase: 'presenting',
        stage: 'extraction',
        runID: 'run-1',
        jobID: 'job-1',
      }),
    });

  it('lets the user correct the wording while the run waits, and Continue writes it before the run goes on', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge()
      .answer('StoreService', 'SetScript', null)
      .answer('StoreService', 'AdvancePipeline', null)
      .answer('StoreService', 'GetSnapshot', snapshot(1));
    waiting(true);
    render(
      <I18nextProvider i18n={i18n}>
        <MemoryRouter initialEntries={['/extract']}>
          <ReviewBar />
          <ExtractScreen />
        </MemoryRouter>
      </I18nextProvider>,
    );
    expect(
      screen.getByText('Correct the wording now: Continue splits the script as you leave it.'),
    ).toBeInTheDocument();
    expect(lines()).toHaveLength(3);
    const second = screen.getByRole('textbox', { name: 'Line 2, 00:00:10.000–00:00:15.000' });
    await user.clear(second);
    await user.type(second, 'fixed words');
    await user.click(screen.getByRole('button', { name: /Continue/ }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(1));
    const saved = fake.callsTo('StoreService', 'SetScript').at(-1)?.args[0] as Script;
    expect(saved.segments.map((s) => s.text)).toEqual(['line 1', 'fixed words', 'line 3']);
    const log = fake.callLog();
    expect(log.lastIndexOf('StoreService.SetScript')).toBeLessThan(log.indexOf('StoreService.AdvancePipeline'));
    expect(fake.callsTo('StoreService', 'AdvancePipeline')[0].args).toEqual(['run-1', 'job-1']);
  });

  const reviewScreen = () =>
    render(
      <I18nextProvider i18n={i18n}>
        <MemoryRouter initialEntries={['/extract']}>
          <ReviewBar />
          <ExtractScreen />
        </MemoryRouter>
      </I18nextProvider>,
    );

  it('takes no keystroke once Continue is pressed, and Continue works at the next stop', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge()
      .answer('StoreService', 'SetScript', null)
      .hold('StoreService', 'AdvancePipeline')
      .answer('StoreService', 'GetSnapshot', snapshot(1));
    waiting(true);
    reviewScreen();
    await user.type(screen.getByRole('textbox', { name: 'Line 1, 00:00:00.000–00:00:05.000' }), '!');
    await user.click(screen.getByRole('button', { name: /Continue/ }));
    await waitFor(() => expect(fake.heldCalls('StoreService', 'AdvancePipeline')).toHaveLength(1));
    // The run has moved on as far as the user can tell: the lines are its own.
    expect(lines()).toHaveLength(0);
    expect(screen.getByRole('button', { name: /Continue/ })).toBeDisabled();
    await act(async () => fake.heldCalls('StoreService', 'AdvancePipeline')[0].resolve(null));
    expect(useAppStore.getState().scriptDraft).toBeNull();
    // The next stop is another job's, and takes edits and Continue again.
    act(() =>
      useAppStore
        .getState()
        .setWorkflow(
          workflow({ mode: 'automatic', phase: 'presenting', stage: 'extraction', runID: 'run-1', jobID: 'job-2' }),
        ),
    );
    expect(lines()).toHaveLength(3);
    expect(screen.getByRole('button', { name: /Continue/ })).toBeEnabled();
  });

  it('shows a refused script edit with the script, and lets it be discarded so that Continue goes on', async () => {
    const user = userEvent.setup();
    const fake = installFakeBridge()
      .fail('StoreService', 'SetScript', 'store: no project loaded')
      .answer('StoreService', 'AdvancePipeline', null)
      .answer('StoreService', 'GetSnapshot', snapshot(1));
    waiting(true);
    reviewScreen();
    await user.type(screen.getByRole('textbox', { name: 'Line 2, 00:00:10.000–00:00:15.000' }), ' more');
    await user.click(screen.getByRole('button', { name: /Continue/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('store: no project loaded');
    expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(0);
    expect(useAppStore.getState().scriptDraft?.script.segments[1].text).toBe('line 2 more');

    await user.click(screen.getByRole('button', { name: 'Discard edit' }));
    expect(useAppStore.getState().scriptDraft).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Line 2, 00:00:10.000–00:00:15.000' })).toHaveValue('line 2');
    await user.click(screen.getByRole('button', { name: /Continue/ }));
    await waitFor(() => expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(1));
  });

  it('stays read-only without review asked for and at other times', () => {
    waiting(false);
    const { unmount } = renderExtract();
    expect(lines()).toHaveLength(0);
    expect(screen.getByText('line 2')).toBeInTheDocument();
    unmount();
    setStore({ project: project({ reviewBeforeBurnIn: true }), workflow: workflow() });
    renderExtract();
    expect(lines()).toHaveLength(0);
  });
});

describe('Extract warnings', () => {
  const body = (language: string, attempts: number, reason: string) =>
    `The AI could not verify translation into ${language} after ${attempts} ${attempts === 1 ? 'attempt' : 'attempts'}. ` +
    `These lines were kept in their original language; the rest of the script is unaffected. ${reason}`;
  const targets = [{ code: 'de', name: 'German', label: 'Deutsch' }];

  it.each([
    {
      name: 'an end beyond the script is cut at the last cue',
      w: warning({ startIndex: 10, endIndex: 20, attempts: 4 }),
      range: 'Cues 11–15 · 1:40–2:25',
      body: body('Deutsch', 4, 'All 4 attempts failed.'),
    },
    {
      name: 'a start beyond the script shows the last cue only',
      w: warning({ startIndex: 30, endIndex: 40, reason: 'language_rejected', targetLanguage: 'xx' }),
      range: 'Cues 15–15 · 2:20–2:25',
      body: body('xx', 3, 'The language check kept rejecting the translated text.'),
    },
    {
      name: 'an empty or reversed range still names one cue',
      w: warning({ startIndex: 2, endIndex: 1, reason: 'provider_failure' }),
      range: 'Cues 3–3 · 0:20–0:25',
      body: body('Deutsch', 3, 'The AI provider failed for this batch.'),
    },
    {
      // The reference service's own fallback: one attempt, told in the singular.
      name: 'one attempt is told as one',
      w: warning({ startIndex: 0, endIndex: 15, reason: 'attempts_exhausted', attempts: 1 }),
      range: 'Cues 1–15 · 0:00–2:25',
      body: body('Deutsch', 1, 'The attempt failed.'),
    },
    {
      name: 'an unknown reason reads as exhausted attempts',
      w: warning({ startIndex: 0, endIndex: 2, reason: 'quota_hit', attempts: 2 }),
      range: 'Cues 1–2 · 0:00–0:15',
      body: body('Deutsch', 2, 'All 2 attempts failed.'),
    },
  ])('$name', ({ w, range, body }) => {
    setStore({ script: script({ segments: segments(15), warnings: [w] }), translateTargets: targets });
    renderExtract();
    const block = screen.getByRole('status', { name: 'Some lines kept their original language' });
    const [item] = within(block).getAllByRole('listitem');
    expect(item).toHaveTextContent(range);
    expect(within(item).getByText(body)).toBeInTheDocument();
  });

  it.each([
    ['malformed_candidate', 'The AI returned an unusable translation.'],
    ['verifier_malformed', 'The language check returned an unusable answer.'],
  ])('words the reason %s', (reason, sentence) => {
    setStore({ script: script({ warnings: [warning({ reason })] }) });
    renderExtract();
    expect(screen.getByRole('status')).toHaveTextContent(sentence);
  });

  it('lists one item per warning, in order', () => {
    setStore({
      script: script({
        segments: segments(6),
        warnings: [warning({ startIndex: 4, endIndex: 6 }), warning({ startIndex: 0, endIndex: 1 })],
      }),
    });
    renderExtract();
    const items = within(screen.getByRole('status')).getAllByRole('listitem');
    expect(items.map((li) => li.querySelector('.extract-warning-range')?.textContent)).toEqual([
      'Cues 5–6 · 0:40–0:55',
      'Cues 1–1 · 0:00–0:05',
    ]);
  });

  it('reads a range against a script without segments as one empty cue', () => {
    expect(warningRange(warning({ startIndex: 3, endIndex: 9 }), [])).toEqual({
      start: 1,
      end: 1,
      from: '0:00',
      to: '0:00',
    });
  });
});

describe('Extract completion announcement', () => {
  const warned = () => script({ segments: segments(4), warnings: [warning({ startIndex: 1, endIndex: 3 })] });
  const extractionDone = { status: 'done' as const, progress: null, error: null, finishedStage: 'extraction' };

  it('announces warnings once when extraction finishes, also across visits', () => {
    setStore({ script: warned(), job: extractionDone });
    const first = renderExtract();
    expect(infoNotices()).toEqual([completionNotice]);
    first.unmount();

    renderExtract();
    expect(infoNotices()).toEqual([completionNotice]);
  });

  it('announces while extraction is presented', () => {
    setStore({ script: warned(), workflow: workflow({ phase: 'presenting', stage: 'extraction' }) });
    renderExtract();
    expect(infoNotices()).toEqual([completionNotice]);
  });

  it('announces again when the set of warnings changes', () => {
    setStore({ script: warned(), job: extractionDone });
    renderExtract();
    const changed = warning({ startIndex: 1, endIndex: 3, attempts: 5 });
    setStore({ script: script({ segments: segments(4), warnings: [changed] }) });
    expect(infoNotices()).toEqual([completionNotice, completionNotice]);
  });

  it.each([
    { name: 'no finished extraction', data: { job: { ...extractionDone, finishedStage: 'splitting' } } },
    { name: 'a cancelled extraction', data: { job: { ...extractionDone, status: 'cancelled' as const } } },
    {
      name: 'a draft still shown',
      data: {
        job: extractionDone,
        workflow: workflow({ phase: 'working', stage: 'extraction', draftScript: script({ warnings: [] }) }),
      },
    },
  ])('stays quiet with $name', ({ data }) => {
    setStore({ script: warned(), ...data });
    renderExtract();
    expect(infoNotices()).toEqual([]);
  });

  it('keeps at most 50 announced signatures, dropping the oldest', () => {
    for (let i = 0; i < 50; i++) expect(markAnnounced(`sig-${i}`)).toBe(true);
    expect(markAnnounced('sig-0')).toBe(false);
    expect(markAnnounced('sig-50')).toBe(true);
    expect(markAnnounced('sig-0')).toBe(true);
    expect(markAnnounced('sig-2')).toBe(false);
  });
});
