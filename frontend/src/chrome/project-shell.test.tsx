import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { startEventBridge } from '@/state/events';
import { editClipDraft } from '@/state/save-queue';
import { useAppStore, type Platform } from '@/state/store';
import { clip } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { holdProject, renderShell, where } from '@/test/shell-harness';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  fake.answer('StoreService', 'GetSnapshot', { hasProject: true, workflow: {} });
  holdProject();
});

function stepButton(name: string): HTMLElement {
  return within(screen.getByRole('navigation', { name: 'Project steps' })).getByRole('button', { name });
}

// Steps write pending edits before they move, so the move lands a little later.
async function step(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.click(stepButton(name));
  await vi.waitFor(() => expect(where()).toBe(`/${name.toLowerCase()}`));
}

function viewport(): HTMLElement {
  return screen.getByRole('main', { hidden: true });
}

const running = { mode: 'automatic', phase: 'working', stage: 'extraction', jobID: 'j1', runID: 'r1', automatic: true };

afterEach(() => {
  vi.unstubAllGlobals();
  window.innerWidth = 1024;
});

describe('step navigation', () => {
  it('marks the current step and moves between reachable ones', async () => {
    const user = userEvent.setup();
    renderShell('/select');
    expect(stepButton('Select')).toHaveAttribute('aria-current', 'page');
    await step(user, 'Split');
    expect(stepButton('Split')).toHaveAttribute('aria-current', 'page');
    expect(stepButton('Select')).not.toHaveAttribute('aria-current');
  });

  it('explains each unreachable step', () => {
    holdProject({
      extraction: { reached: false, hasResult: false, stale: false },
      splitting: { reached: false, hasResult: false, stale: false },
      rendering: { reached: false, hasResult: false, stale: false },
    });
    renderShell('/select');
    expect(stepButton('Select')).toBeEnabled();
    expect(stepButton('Select')).not.toHaveAttribute('data-tooltip');
    expect(stepButton('Select')).toHaveAccessibleDescription('');
    const cases = [
      ['Extract', 'Start the project to extract its script.'],
      ['Split', 'The system reaches Split after extraction.'],
      ['Render', 'The system reaches Render after splitting.'],
    ];
    for (const [name, reason] of cases) {
      expect(stepButton(name)).toBeDisabled();
      // Drawn by the page (data-tooltip), never the web view's own tooltip.
      expect(stepButton(name)).toHaveAttribute('data-tooltip', reason);
      expect(stepButton(name)).not.toHaveAttribute('title');
      expect(stepButton(name)).toHaveAccessibleDescription(reason);
    }
  });

  it('disables every step while an automatic run works, and the screen takes no input', () => {
    holdProject({
      ...running,
      splitting: { reached: false, hasResult: false, stale: false },
      rendering: { reached: false, hasResult: false, stale: false },
    });
    renderShell('/extract');
    for (const name of ['Select', 'Extract']) {
      expect(stepButton(name)).toBeDisabled();
      expect(stepButton(name)).toHaveAccessibleDescription('Cancel the current operation to navigate.');
    }
    expect(stepButton('Split')).toHaveAccessibleDescription('The system reaches Split after extraction.');
    expect(viewport()).toHaveAttribute('inert');
  });

  it('keeps the screen usable but the steps closed while one clip renders from its card', () => {
    holdProject({ mode: 'manual', phase: 'working', stage: 'rendering', clipIndex: 0, jobID: 'j2' });
    renderShell('/render');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(viewport()).not.toHaveAttribute('inert');
    expect(stepButton('Select')).toBeDisabled();
    expect(stepButton('Select')).toHaveAccessibleDescription('Cancel the current operation to navigate.');
  });

  it('makes the screen inert during a project switch', () => {
    renderShell('/select');
    expect(viewport()).not.toHaveAttribute('inert');
    act(() => useAppStore.getState().setProjectSwitching(true));
    expect(viewport()).toHaveAttribute('inert');
    expect(stepButton('Split')).toBeDisabled();
  });

  it('stays on the screen when pending edits cannot be saved', async () => {
    const user = userEvent.setup();
    useAppStore.setState({ clips: [clip(0)] });
    fake.fail('StoreService', 'UpdateClipContent', 'disk full');
    editClipDraft(0, { start: 'nonsense', end: '00:00:30.000', cues: [], error: null, dirty: true });
    renderShell('/split');
    await user.click(stepButton('Render'));
    await vi.waitFor(() =>
      expect(useAppStore.getState().notices.map((n) => n.message)).toContain(
        'Save or discard invalid edits before changing screens.',
      ),
    );
    expect(where()).toBe('/split');
  });
});

describe('project header', () => {
  it('offers Cancel instead of the username while busy', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'CancelJob');
    renderShell('/render');
    expect(screen.getByText('ada')).toBeInTheDocument();
    const wf = useAppStore.getState().workflow;
    act(() =>
      useAppStore.getState().setWorkflow({ ...wf, mode: 'manual', phase: 'working', stage: 'rendering', clipIndex: 2 }),
    );
    expect(screen.queryByText('ada')).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(fake.callsTo('StoreService', 'CancelJob')).toHaveLength(1);
  });

  it.each<[Platform, string[]]>([
    ['web', []],
    ['darwin', ['Close window', 'Minimise window', 'Maximise window']],
    ['linux', ['Minimise window', 'Maximise window', 'Close window']],
    ['windows', ['Minimise window', 'Maximise window', 'Close window']],
  ])('draws the window buttons of %s', (platform, expected) => {
    useAppStore.setState({ platform });
    renderShell('/select');
    const names = screen.queryAllByRole('button', { name: /window$/ }).map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual(expected);
    expect(screen.queryByText('Zelmar') === null).toBe(platform === 'darwin');
  });

  it('sends the window buttons to the shell', async () => {
    const user = userEvent.setup();
    useAppStore.setState({ platform: 'linux' });
    for (const m of ['Minimise', 'Maximise', 'Close']) fake.answer('SystemService', m);
    renderShell('/select');
    await user.click(screen.getByRole('button', { name: 'Minimise window' }));
    await user.click(screen.getByRole('button', { name: 'Maximise window' }));
    await user.click(screen.getByRole('button', { name: 'Close window' }));
    expect(fake.callLog()).toEqual(['SystemService.Minimise', 'SystemService.Maximise', 'SystemService.Close']);
  });
});

describe('busy veil', () => {
  it('covers the screen while a stage works, names the job, and cancels on Escape', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'CancelJob');
    startEventBridge();
    renderShell('/extract');
    const field = screen.getByRole('textbox', { name: 'Extract field' });
    field.focus();
    act(() => useAppStore.getState().setWorkflow({ ...useAppStore.getState().workflow, ...running }));

    const veil = screen.getByRole('dialog', { name: 'Extracting your script…' });
    expect(veil).toHaveAttribute('aria-busy', 'true');
    const cancel = within(veil).getByRole('button', { name: 'Cancel' });
    expect(cancel).toHaveFocus();
    await user.tab();
    expect(cancel).toHaveFocus();
    await user.tab({ shift: true });
    expect(cancel).toHaveFocus();

    // The back end's step, told in the catalogue's words.
    act(() => fake.emit('job:progress', { jobID: 'j1', runID: 'r1', stage: 'extraction', message: 'transcribing' }));
    expect(screen.getByRole('dialog', { name: 'Transcribing the speech…' })).toBeInTheDocument();
    act(() =>
      fake.emit('job:progress', { jobID: 'old', runID: 'r1', stage: 'extraction', message: 'cleaning script' }),
    );
    expect(screen.getByRole('dialog', { name: 'Transcribing the speech…' })).toBeInTheDocument();

    await user.keyboard('{Escape}');
    expect(fake.callsTo('StoreService', 'CancelJob')).toHaveLength(1);
  });

  it('hands the focus to the new screen heading when the run moved on meanwhile', () => {
    renderShell('/select');
    screen.getByRole('textbox', { name: 'Select field' }).focus();
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running }));
    expect(where()).toBe('/extract');
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, phase: 'done' }));
    expect(screen.getByRole('heading', { level: 1, name: 'Extract screen' })).toHaveFocus();
  });

  it.each([
    ['splitting', 'Finding natural cuts…'],
    ['rendering', 'Rendering your clips…'],
  ])('says what %s does', (stage, message) => {
    holdProject({ ...running, mode: 'manual', automatic: false, stage, clipIndex: -1 });
    renderShell('/select');
    expect(screen.getByRole('dialog', { name: message })).toBeInTheDocument();
  });

  it('tells a step it has no words for by its stage, in the user’s language', () => {
    startEventBridge();
    renderShell('/extract');
    act(() => useAppStore.getState().setWorkflow({ ...useAppStore.getState().workflow, ...running }));
    act(() =>
      fake.emit('job:progress', { jobID: 'j1', runID: 'r1', stage: 'extraction', message: 'Transcribing 2 of 5' }),
    );
    expect(screen.getByRole('dialog', { name: 'Extracting your script…' })).toBeInTheDocument();
    act(() => {
      useAppStore.getState().setLocale('nb');
    });
    act(() =>
      fake.emit('job:progress', { jobID: 'j1', runID: 'r1', stage: 'extraction', message: 'extracting audio' }),
    );
    expect(screen.getByRole('dialog', { name: 'Henter ut lyden…' })).toBeInTheDocument();
    act(() => {
      useAppStore.getState().setLocale('en');
    });
  });

  it('shows the share done and, after a few seconds of work, the time left', () => {
    vi.useFakeTimers();
    startEventBridge();
    renderShell('/render');
    const rendering = { ...running, stage: 'rendering', jobID: 'j7' };
    act(() => useAppStore.getState().setWorkflow({ ...useAppStore.getState().workflow, ...rendering }));
    const progress = (pct: number) => {
      act(() => {
        fake.emit('job:progress', { jobID: 'j7', runID: 'r1', stage: 'rendering', message: '', pct });
      });
      act(() => {
        vi.advanceTimersByTime(0);
      });
    };
    const bar = () => within(screen.getByRole('dialog')).getByRole('progressbar');
    progress(0);
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    progress(0.1);
    // One second in: too early to tell.
    expect(bar()).toHaveAttribute('aria-valuenow', '10');
    expect(screen.queryByText(/left$/)).not.toBeInTheDocument();
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    progress(0.4);
    // 40 % in 4 s: 6 s to go, counted down between reports.
    expect(bar()).toHaveAttribute('aria-valuenow', '40');
    expect(screen.getByText('About 0:06 left')).toBeInTheDocument();
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.getByText('About 0:04 left')).toBeInTheDocument();
    expect(bar()).toHaveAttribute('aria-valuetext', '40% · About 0:04 left');
  });

  it('tells the time left of the audio step as it goes, and of the transcription at the rate the service last worked at', () => {
    vi.useFakeTimers();
    startEventBridge();
    renderShell('/extract');
    window.localStorage.removeItem('zelmar.transcriptionRate');
    act(() =>
      useAppStore
        .getState()
        .setWorkflow({ ...useAppStore.getState().workflow, ...running, jobID: 'j9', sourceDurationMs: 60_000 }),
    );
    const progress = (message: string, pct: number) => {
      act(() => {
        fake.emit('job:progress', {
          jobID: useAppStore.getState().workflow.jobID,
          runID: 'r1',
          stage: 'extraction',
          message,
          pct,
        });
      });
      act(() => {
        vi.advanceTimersByTime(0);
      });
    };
    const wait = (ms: number) =>
      act(() => {
        vi.advanceTimersByTime(ms);
      });
    const bar = () => within(screen.getByRole('dialog')).getByRole('progressbar');
    progress('extraction', 0);
    progress('probing video', 0.05);
    wait(5000); // a slow probe says nothing about the audio's rate
    progress('extracting audio', 0.15);
    wait(2000);
    progress('extracting audio', 0.21);
    expect(bar()).toHaveAttribute('aria-valuenow', '21');
    expect(screen.queryByText(/left/)).not.toBeInTheDocument();
    wait(2000);
    // 40 % of the audio's share in 4 s: 6 s to go for the step.
    progress('extracting audio', 0.27);
    expect(bar()).toHaveAttribute('aria-valuenow', '27');
    expect(screen.getByText('About 0:06 left for this step')).toBeInTheDocument();
    wait(1000);
    expect(bar()).toHaveAttribute('aria-valuetext', '27% · About 0:05 left for this step');
    progress('extracting audio', 0.45);
    progress('transcribing', 0.45);
    wait(3000);
    // The service's rate is not known yet.
    expect(bar()).toHaveAttribute('aria-valuenow', '45');
    expect(screen.queryByText(/left/)).not.toBeInTheDocument();
    wait(17_000);
    progress('cleaning script', 0.85);
    expect(screen.queryByText(/left/)).not.toBeInTheDocument();

    // The next extraction: its minute of audio should take the 20 s this one's did.
    act(() => useAppStore.getState().setWorkflow({ ...useAppStore.getState().workflow, jobID: 'j10' }));
    progress('transcribing', 0.45);
    expect(screen.getByText('About 0:20 left for this step')).toBeInTheDocument();
    wait(5000);
    expect(screen.getByText('About 0:15 left for this step')).toBeInTheDocument();
    // Slower than the last time: no time left rather than a wrong one.
    wait(16_000);
    expect(screen.queryByText(/left/)).not.toBeInTheDocument();
  });

  it('tells the time left of a transcription from the service’s own progress, the first of a session too', () => {
    vi.useFakeTimers();
    startEventBridge();
    renderShell('/extract');
    window.localStorage.removeItem('zelmar.transcriptionRate');
    act(() =>
      useAppStore
        .getState()
        .setWorkflow({ ...useAppStore.getState().workflow, ...running, jobID: 'j11', sourceDurationMs: 600_000 }),
    );
    const progress = (pct: number) => {
      act(() => {
        fake.emit('job:progress', { jobID: 'j11', runID: 'r1', stage: 'extraction', message: 'transcribing', pct });
      });
      act(() => {
        vi.advanceTimersByTime(0);
      });
    };
    const wait = (ms: number) =>
      act(() => {
        vi.advanceTimersByTime(ms);
      });
    const bar = () => within(screen.getByRole('dialog')).getByRole('progressbar');
    progress(0.45);
    wait(2000);
    progress(0.47);
    expect(screen.queryByText(/left/)).not.toBeInTheDocument();
    wait(2000);
    // A quarter of the transcription's share in 4 s: 12 s to go.
    progress(0.55);
    expect(bar()).toHaveAttribute('aria-valuenow', '55');
    expect(screen.getByText('About 0:12 left for this step')).toBeInTheDocument();
    wait(5000);
    expect(screen.getByText('About 0:07 left for this step')).toBeInTheDocument();
  });

  it('gives the focus back at once and fades out before leaving', () => {
    vi.useFakeTimers();
    renderShell('/extract');
    const field = screen.getByRole('textbox', { name: 'Extract field' });
    field.focus();
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, mode: 'manual', clipIndex: -1 }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    act(() => useAppStore.getState().setWorkflow({ ...wf, phase: 'done' }));
    expect(field).toHaveFocus();
    expect(screen.getByRole('dialog', { hidden: true }).parentElement).toHaveClass('busy-veil-leaving');
    act(() => {
      vi.advanceTimersByTime(200);
    });
    // Shown again during the fade: the removal is called off.
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, mode: 'manual', clipIndex: -1 }));
    act(() => {
      vi.advanceTimersByTime(400);
    });
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    act(() => useAppStore.getState().setWorkflow({ ...wf, phase: 'done' }));
    act(() => {
      vi.advanceTimersByTime(220);
    });
    expect(screen.queryByRole('dialog', { hidden: true })).not.toBeInTheDocument();
  });
});

describe('automatic run', () => {
  function setReducedMotion(on: boolean) {
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: on && query.includes('reduce'), media: query }));
  }

  it('follows each new job to its stage, replacing the history entry', () => {
    renderShell('/select');
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running }));
    expect(where()).toBe('/extract');
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, stage: 'splitting', jobID: 'j2' }));
    expect(where()).toBe('/split');
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, stage: 'rendering', jobID: 'j3' }));
    expect(where()).toBe('/render');
  });

  it('does not pull the user back for a job it already followed', async () => {
    const user = userEvent.setup();
    renderShell('/select');
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running }));
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, phase: 'done' }));
    await step(user, 'Split');
  });

  it('acknowledges a presented stage after the pause, cancelled by any change', () => {
    vi.useFakeTimers();
    setReducedMotion(false);
    fake.answer('StoreService', 'AdvancePipeline');
    renderShell('/extract');
    const wf = useAppStore.getState().workflow;
    const presenting = { ...wf, ...running, phase: 'presenting' };
    act(() => useAppStore.getState().setWorkflow(presenting));
    act(() => {
      vi.advanceTimersByTime(600);
    });
    act(() => useAppStore.getState().setWorkflow({ ...presenting, jobID: 'j1b' }));
    act(() => {
      vi.advanceTimersByTime(600);
    });
    expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(0);
    act(() => {
      vi.advanceTimersByTime(70);
    });
    expect(fake.callsTo('StoreService', 'AdvancePipeline').map((c) => c.args)).toEqual([['r1', 'j1b']]);
  });

  it('acknowledges at once when the user prefers reduced motion', () => {
    setReducedMotion(true);
    fake.answer('StoreService', 'AdvancePipeline');
    renderShell('/extract');
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, phase: 'presenting' }));
    expect(fake.callsTo('StoreService', 'AdvancePipeline').map((c) => c.args)).toEqual([['r1', 'j1']]);
  });

  it('waits for Continue when the project asks for review, writing edits first', async () => {
    const user = userEvent.setup();
    setReducedMotion(true);
    fake.answer('StoreService', 'AdvancePipeline').answer('StoreService', 'SetProject');
    useAppStore.setState({ project: { ...useAppStore.getState().project!, reviewBeforeBurnIn: true } });
    renderShell('/split');
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, stage: 'splitting', phase: 'presenting' }));
    // Not acknowledged by itself, and the presented screen takes input.
    expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(0);
    expect(viewport()).not.toHaveAttribute('inert');
    const bar = screen.getByRole('region', { name: 'Review before rendering' });
    expect(within(bar).getByRole('status')).toHaveTextContent(/^The clips are ready for review\./);

    act(() => useAppStore.getState().setProjectDraft({ ...useAppStore.getState().project!, name: 'Reviewed' }));
    await user.click(within(bar).getByRole('button', { name: /^Continue/ }));
    await vi.waitFor(() =>
      expect(fake.callsTo('StoreService', 'AdvancePipeline').map((c) => c.args)).toEqual([['r1', 'j1']]),
    );
    expect(fake.callLog().filter((c) => c !== 'StoreService.GetSnapshot')).toEqual([
      'StoreService.SetProject',
      'StoreService.AdvancePipeline',
    ]);
  });

  it('ends a run waiting for review with Cancel', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'CancelJob');
    useAppStore.setState({ project: { ...useAppStore.getState().project!, reviewBeforeBurnIn: true } });
    renderShell('/extract');
    const wf = useAppStore.getState().workflow;
    act(() => useAppStore.getState().setWorkflow({ ...wf, ...running, phase: 'presenting' }));
    const bar = screen.getByRole('region', { name: 'Review before rendering' });
    expect(within(bar).getByRole('status')).toHaveTextContent(/^The script is ready for review\./);
    await user.click(within(bar).getByRole('button', { name: 'Cancel' }));
    expect(fake.callsTo('StoreService', 'CancelJob')).toHaveLength(1);
    expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(0);
  });

  it('leaves a manual presentation alone', () => {
    vi.useFakeTimers();
    setReducedMotion(false);
    renderShell('/extract');
    const wf = useAppStore.getState().workflow;
    act(() =>
      useAppStore.getState().setWorkflow({ ...wf, mode: 'manual', phase: 'presenting', jobID: 'j1', runID: 'r1' }),
    );
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(fake.callsTo('StoreService', 'AdvancePipeline')).toHaveLength(0);
  });
});

describe('arrival at a screen', () => {
  function scroll(el: HTMLElement, top: number) {
    el.scrollTop = top;
    el.dispatchEvent(new Event('scroll'));
  }

  it('focuses the screen heading', async () => {
    const user = userEvent.setup();
    renderShell('/select');
    expect(screen.getByRole('heading', { level: 1, name: 'Select screen' })).toHaveFocus();
    await step(user, 'Render');
    expect(screen.getByRole('heading', { level: 1, name: 'Render screen' })).toHaveFocus();
  });

  it('restores a narrow window viewport offset per path, until a project switch', async () => {
    const user = userEvent.setup();
    window.innerWidth = 700;
    renderShell('/split');
    scroll(viewport(), 420);
    await step(user, 'Render');
    expect(viewport().scrollTop).toBe(0);
    await step(user, 'Split');
    expect(viewport().scrollTop).toBe(420);

    // A project switch while on the screen: its offset belongs to the old project.
    act(() => useAppStore.getState().clearProjectUI());
    await step(user, 'Render');
    await step(user, 'Split');
    expect(viewport().scrollTop).toBe(0);
  });

  it('uses the screen own scroll area on a wide window', async () => {
    const user = userEvent.setup();
    window.innerWidth = 1280;
    renderShell('/split');
    scroll(screen.getByTestId('Split-area'), 300);
    await step(user, 'Select');
    await step(user, 'Split');
    expect(screen.getByTestId('Split-area').scrollTop).toBe(300);
    expect(useAppStore.getState().scrollPositions['/split']).toBe(300);
  });
});
