import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '@/bridge/fake-bridge';
import { useAppStore } from '@/state/store';
import { installFakeBridge } from '@/test/reset';
import { GatedButton } from './gated-button';
import { ProgressBar } from './progress-bar';
import { holdProject, renderShell, where } from '@/test/shell-harness';

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});

describe('gated button', () => {
  it('keeps the keyboard focus while it turns unavailable and back', async () => {
    const user = userEvent.setup();
    const pressed = vi.fn();
    const view = (reason: string | null) => (
      <>
        <button type="button">Before</button>
        <GatedButton label="Open project" reason={reason} onPress={pressed}>
          Open project
        </GatedButton>
      </>
    );
    const { rerender } = render(view(null));
    await user.tab();
    await user.tab();
    expect(screen.getByRole('button', { name: 'Open project' })).toHaveFocus();
    // Pressed: a dialog is up and the button waits for it.
    rerender(view('Please wait for the project switch to finish.'));
    expect(screen.getByRole('group', { name: 'Open project' })).toHaveFocus();
    // Cancelled: the button is back, with the focus.
    rerender(view(null));
    expect(screen.getByRole('button', { name: 'Open project' })).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(pressed).toHaveBeenCalledTimes(1);
    // A focus the user moved elsewhere stays there.
    await user.click(screen.getByRole('button', { name: 'Before' }));
    rerender(view('Busy'));
    rerender(view(null));
    expect(screen.getByRole('button', { name: 'Before' })).toHaveFocus();
  });
});

describe('progress bar', () => {
  it.each([
    [0.423, 42],
    [0.425, 43],
    [1.7, 100],
    [-0.2, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])('shows %s as %s percent', (value, percent) => {
    render(<ProgressBar value={value} label="Downloading FFmpeg" />);
    const bar = screen.getByRole('progressbar', { name: 'Downloading FFmpeg' });
    expect(bar).toHaveAttribute('aria-valuenow', String(percent));
    expect(bar).toHaveAttribute('aria-valuemin', '0');
    expect(bar).toHaveAttribute('aria-valuemax', '100');
    expect(screen.getByText(`${percent}%`)).toBeInTheDocument();
  });

  it('is named Progress without a label', () => {
    render(<ProgressBar value={0.5} />);
    expect(screen.getByRole('progressbar', { name: 'Progress' })).toHaveAttribute('aria-valuenow', '50');
  });
});

describe('stage notice', () => {
  beforeEach(() => {
    fake.answer('StoreService', 'GetSnapshot', { hasProject: true, workflow: {} });
  });

  it('reports a failed stage as an alert and runs it again on Retry', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'StartStage');
    holdProject({ stage: 'splitting', phase: 'error', error: 'ffmpeg crashed' });
    renderShell('/split');
    expect(screen.getByRole('alert')).toHaveTextContent('ffmpeg crashed');
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    await vi.waitFor(() =>
      expect(fake.callsTo('StoreService', 'StartStage').map((c) => c.args)).toEqual([['splitting']]),
    );
  });

  it('tells a known failure in the user’s words, the technical text behind Details', async () => {
    const user = userEvent.setup();
    const technical = 'store: creating output dir: mkdir /srv/out: Permission denied';
    holdProject({ stage: 'extraction', phase: 'error', error: technical });
    renderShell('/extract');
    expect(screen.getByRole('alert')).toHaveTextContent(
      /^Zelmar cannot write to the output folder. Choose another folder or check its permissions.$/,
    );
    expect(screen.getByText(technical)).not.toBeVisible();
    await user.click(screen.getByText('Details'));
    expect(screen.getByText(technical)).toBeVisible();
  });

  it('reports a cancelled stage as a status, with the default text when the workflow gives none', () => {
    holdProject({ stage: 'rendering', phase: 'cancelled', error: '' });
    renderShell('/render');
    expect(screen.getByRole('status')).toHaveTextContent('Operation cancelled. Your saved results are here.');
  });

  it.each([
    ['another stage', { stage: 'extraction', phase: 'error', error: 'x' }],
    ['a stage still working', { stage: 'splitting', phase: 'working', mode: 'manual', clipIndex: 0 }],
  ])('stays hidden for %s', (_, wf) => {
    holdProject(wf);
    renderShell('/split');
    expect(screen.queryByRole('button', { name: 'Retry' })).not.toBeInTheDocument();
  });
});

describe('Home button', () => {
  it('closes the project and replaces the history entry with /start', async () => {
    const user = userEvent.setup();
    fake.answer('StoreService', 'Reset').answer('StoreService', 'GetSnapshot', { hasProject: false, workflow: {} });
    holdProject();
    renderShell('/select');
    const home = screen.getByRole('button', { name: 'Home' });
    // Drawn by the page, never the web view's own tooltip, which outlives the screen.
    expect(home).toHaveAttribute('data-tooltip', 'Close project and go Home');
    expect(home).not.toHaveAttribute('title');
    expect(home).toHaveAccessibleDescription('Close project and go Home');
    await user.click(home);
    await vi.waitFor(() => expect(where()).toBe('/start'));
    expect(fake.callLog()).toEqual(['StoreService.Reset', 'StoreService.GetSnapshot']);
    expect(useAppStore.getState().project).toBeNull();
    expect(useAppStore.getState().projectSwitching).toBe(false);
  });

  it('stays reachable by keyboard while disabled, telling why', async () => {
    const user = userEvent.setup();
    holdProject({ mode: 'manual', phase: 'working', stage: 'rendering', clipIndex: 1 });
    renderShell('/render');
    expect(screen.getByRole('button', { name: 'Home' })).toBeDisabled();
    const wrapper = screen.getByRole('group', { name: 'Home' });
    expect(wrapper).toHaveAccessibleDescription('Finish or cancel the current operation first.');
    expect(wrapper).toHaveAttribute('data-tooltip', 'Finish or cancel the current operation first.');
    (document.activeElement as HTMLElement).blur();
    await user.tab();
    expect(wrapper).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(fake.callsTo('StoreService', 'Reset')).toHaveLength(0);
  });

  it('keeps the project and the screen when closing fails', async () => {
    const user = userEvent.setup();
    fake.fail('StoreService', 'Reset', 'disk unplugged');
    holdProject();
    renderShell('/select');
    await user.click(screen.getByRole('button', { name: 'Home' }));
    await vi.waitFor(() => expect(useAppStore.getState().notices.map((n) => n.message)).toEqual(['disk unplugged']));
    expect(where()).toBe('/select');
    expect(useAppStore.getState().project).not.toBeNull();
    act(() => undefined);
    expect(screen.getByRole('button', { name: 'Home' })).toBeEnabled();
  });
});
